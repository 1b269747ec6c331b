// Change queueing and the meeting payload.
#include "sync/changes.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/speakers.hpp"
#include "storage/sync_repo.hpp"

#include <cmath>
#include <set>

namespace tw::sync {
namespace {

using nlohmann::json;

constexpr std::string_view kSyncTarget = "tallywick_lib::sync";

// Queueing is skipped silently while no account is linked.
std::expected<bool, StorageError> account_linked(storage::Database& db) {
  auto token = storage::get_sync_state(db, "access_token");
  if (!token) return std::unexpected(token.error());
  return token->has_value();
}

std::string compact(const json& v) { return records::write_value(v); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json segment_json(const records::TranscriptSegment& s) {
  json o = json::object();
  o["startSecs"] = s.start_secs;
  o["endSecs"] = s.end_secs;
  o["text"] = s.text;
  o["speakerLabel"] = s.speaker_label;
  o["speakerId"] = s.speaker_id ? json(*s.speaker_id) : json(nullptr);
  return o;
}

json strings(const std::vector<std::string>& v) { return json(v); }

}  // namespace

std::expected<json, StorageError> build_meeting_sync_payload(storage::Database& db, int64_t meeting_id) {
  auto detail = storage::get_meeting_detail(db, meeting_id);
  if (!detail) return std::unexpected(detail.error());
  const records::MeetingDetail& m = *detail;

  json summary = nullptr, preview = nullptr, key_points = nullptr, decisions = nullptr, recap_source = nullptr;
  if (m.recap) {
    key_points = strings(m.recap->key_points);
    decisions = strings(m.recap->decisions);
    recap_source = m.recap->source;
    if (m.recap->summary) {
      summary = *m.recap->summary;
      preview = text::utf8_prefix(*m.recap->summary, 200);
    }
  }

  json tags = json::array();
  if (auto listed = storage::list_meeting_speaker_tags(db, meeting_id)) {
    for (const auto& t : *listed) tags.push_back(json{{"label", t.label}, {"name", t.speaker_name}});
  }

  json device = nullptr;
  if (auto stored = storage::get_setting(db, "device_id"); stored && *stored) {
    auto parsed = json::parse(**stored, nullptr, false);
    if (parsed.is_string()) device = parsed;
  }

  json items = json::array();
  for (const auto& a : m.action_items) {
    // The origin tells another copy which items a new recap may replace: only "recap" ones.
    items.push_back(json{{"dueDate", optional_text(a.due_date)},
                         {"origin", records::to_string(a.origin)},
                         {"owner", optional_text(a.owner)},
                         {"status", a.status == records::ActionItemStatus::Done ? "done" : "open"},
                         {"text", a.text},
                         {"uuid", a.uuid}});
  }

  json transcript_content = nullptr, transcript_segments = nullptr, transcript_source = nullptr;
  if (m.transcript) {
    transcript_content = m.transcript->content;
    transcript_segments = json::array();
    for (const auto& s : m.transcript->segments) transcript_segments.push_back(segment_json(s));
    transcript_source = m.transcript->source;
  }

  json payload = json::object();
  payload["actionItemCount"] = m.action_items.size();
  payload["actionItems"] = std::move(items);
  payload["decisions"] = std::move(decisions);
  payload["description"] = optional_text(m.description);
  payload["durationSecs"] = std::isfinite(m.duration_secs) ? json(m.duration_secs) : json(nullptr);
  payload["endedAt"] = m.ended_at;
  payload["isFavorite"] = m.is_favorite;
  payload["keyPoints"] = std::move(key_points);
  payload["notes"] = optional_text(m.notes);
  payload["recapSource"] = std::move(recap_source);
  payload["sourceDeviceId"] = std::move(device);
  payload["speakerTags"] = std::move(tags);
  payload["startedAt"] = m.started_at;
  payload["status"] = m.status;
  payload["summary"] = std::move(summary);
  payload["summaryPreview"] = std::move(preview);
  payload["title"] = m.title;
  payload["transcriptContent"] = std::move(transcript_content);
  payload["transcriptSegments"] = std::move(transcript_segments);
  payload["transcriptSource"] = std::move(transcript_source);
  payload["updatedAt"] = optional_text(m.updated_at);
  payload["uuid"] = m.uuid;
  return payload;
}

std::expected<void, StorageError> enqueue_meeting_upsert(storage::Database& db, int64_t meeting_id) {
  auto linked = account_linked(db);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return {};
  auto payload = build_meeting_sync_payload(db, meeting_id);
  if (!payload) return std::unexpected(payload.error());
  const std::string uuid = (*payload)["uuid"].get<std::string>();
  if (auto ok = storage::enqueue_sync_entry(db, "meeting", uuid, "upsert", compact(*payload)); !ok)
    return std::unexpected(ok.error());
  log::debug(kSyncTarget, "Meeting enqueued for sync", {{"meeting_id", meeting_id}, {"uuid", uuid}});
  return {};
}

std::expected<void, StorageError> enqueue_meeting_delete(storage::Database& db, std::string_view meeting_uuid) {
  auto linked = account_linked(db);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return {};
  if (auto ok = storage::enqueue_sync_entry(db, "meeting", meeting_uuid, "delete", compact(json{{"uuid", meeting_uuid}}));
      !ok)
    return std::unexpected(ok.error());
  log::debug(kSyncTarget, "Meeting deletion enqueued for sync", {{"uuid", meeting_uuid}});
  return {};
}

std::expected<void, StorageError> enqueue_daily_note_upsert(storage::Database& db, std::string_view date,
                                                            std::string_view content) {
  auto linked = account_linked(db);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return {};
  if (auto ok = storage::enqueue_sync_entry(db, "daily_note", date, "upsert",
                                            compact(json{{"content", content}, {"date", date}}));
      !ok)
    return std::unexpected(ok.error());
  log::debug(kSyncTarget, "Daily note enqueued for sync", {{"date", date}});
  return {};
}

std::expected<uint32_t, StorageError> backfill_sync_queue(storage::Database& db, uint32_t limit) {
  auto ids = storage::list_unsynced_meeting_ids(db, limit);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return 0u;

  std::set<std::string> queued;
  if (auto entries = storage::list_pending_sync_entries(db, 500)) {
    for (const auto& e : *entries)
      if (e.entity_type == "meeting") queued.insert(e.entity_uuid);
  }

  uint32_t count = 0;
  for (int64_t id : *ids) {
    auto detail = storage::get_meeting_detail(db, id);
    if (!detail) {
      log::warn(kSyncTarget, "Skipping backfill — failed to read meeting",
                {{"meeting_id", id}, {"e", detail.error().message()}});
      continue;
    }
    if (queued.contains(detail->uuid)) continue;
    auto payload = build_meeting_sync_payload(db, id);
    if (!payload) {
      log::warn(kSyncTarget, "Failed to build backfill payload", {{"meeting_id", id}, {"e", payload.error().message()}});
      continue;
    }
    if (auto ok = storage::enqueue_sync_entry(db, "meeting", detail->uuid, "upsert", compact(*payload)); ok) {
      ++count;
    } else {
      log::warn(kSyncTarget, "Failed to enqueue backfill meeting", {{"meeting_id", id}, {"e", ok.error().message()}});
    }
  }
  if (count > 0)
    log::info(kSyncTarget, "Backfilled meetings into sync queue", {{"enqueued", count}, {"total_unsynced", ids->size()}});
  return count;
}

void run_full_resync_once(storage::Database& db) {
  auto token = storage::get_sync_state(db, "access_token");
  if (!token || !*token) return;
  auto flag = storage::get_sync_state(db, "full_resync_v1");
  if (flag && *flag) return;
  auto cleared = storage::mark_completed_meetings_unsynced(db);
  if (!cleared) {
    log::warn(kSyncTarget, "One-time full re-sync: failed to clear synced_at", {{"e", cleared.error().message()}});
    return;
  }
  log::info(kSyncTarget, "One-time full re-sync: cleared synced_at for all completed meetings", {{"affected", *cleared}});
  (void)storage::set_sync_state(db, "full_resync_v1", "done");
}

}  // namespace tw::sync
