// Pull and merge: remote meeting edits, speaker tags, daily notes and action items.
#include "sync/pull.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/action_items.hpp"
#include "storage/dashboard.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/sync_repo.hpp"
#include "sync/changes.hpp"
#include "sync/queue.hpp"
#include "sync/session.hpp"

#include <chrono>

namespace tw::sync {
namespace {

using nlohmann::json;

constexpr std::string_view kPullTarget = "tallywick_lib::sync";

// A member of the given kind, else nothing (a member of another type counts as absent).
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The camelCase member, or the snake_case one only when the camelCase one is missing.
const json* either(const json& obj, std::string_view camel, std::string_view snake) {
  const json* v = member(obj, camel);
  return v ? v : member(obj, snake);
}

std::optional<std::string> either_text(const json& obj, std::string_view camel, std::string_view snake) {
  const json* v = either(obj, camel, snake);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace


bool apply_cloud_meeting_change(storage::Database& db, const json& change) {
  auto uuid = text(change, "uuid");
  if (!uuid) return true;
  bool applied = true;
  auto title = text(change, "title");
  auto notes = text(change, "notes");
  auto description = text(change, "description");
  std::optional<bool> favorite;
  if (const json* f = either(change, "isFavorite", "is_favorite"); f && f->is_boolean()) favorite = f->get<bool>();
  auto remote_time = either_text(change, "updatedAt", "updated_at");

  auto merged = storage::merge_cloud_meeting_update(db, *uuid, title, notes, description, favorite, remote_time);
  if (!merged) {
    log::warn(kPullTarget, "Failed to apply cloud meeting change", {{"uuid", *uuid}, {"e", merged.error().message()}});
    applied = false;
  } else if (*merged) {
    log::debug(kPullTarget, "Applied cloud meeting change to local DB", {{"uuid", *uuid}});
  } else {
    log::debug(kPullTarget, "Meeting UUID not found locally, skipping cloud update", {{"uuid", *uuid}});
  }

  const json* tags = either(change, "speakerTags", "speaker_tags");
  if (!tags || !tags->is_array() || tags->empty()) return applied;
  auto meeting_id = storage::query_meeting_id_by_uuid(db, *uuid);
  if (!meeting_id) return applied;
  for (const json& tag : *tags) {
    auto label = text(tag, "label");
    auto name = text(tag, "name");
    if (!label || !name) continue;
    auto speaker = storage::find_or_create_speaker(db, *name);
    if (!speaker) {
      log::warn(kPullTarget, "Failed to find/create speaker for cloud tag",
                {{"uuid", *uuid}, {"name", *name}, {"e", speaker.error().message()}});
      applied = false;
      continue;
    }
    if (auto ok = storage::upsert_speaker_tag(db, *meeting_id, *label, *speaker); !ok) {
      log::warn(kPullTarget, "Failed to apply cloud speaker tag",
                {{"uuid", *uuid}, {"label", *label}, {"name", *name}, {"e", ok.error().message()}});
      applied = false;
    }
  }
  log::debug(kPullTarget, "Applied cloud speaker tags", {{"uuid", *uuid}, {"count", tags->size()}});
  return applied;
}

bool apply_cloud_daily_note_change(storage::Database& db, const json& change) {
  auto pending = storage::list_queued_entity_uuids(db, "daily_note");
  return apply_cloud_daily_note_change(db, change, pending ? *pending : std::unordered_set<std::string>{});
}

bool apply_cloud_daily_note_change(storage::Database& db, const json& change,
                                   const std::unordered_set<std::string>& pending_dates) {
  auto date = text(change, "date");
  if (!date) return true;
  // A local edit still waiting in the queue is newer than anything the pull brings; the
  // push will deliver it, so the pulled copy must not overwrite it.
  if (pending_dates.contains(*date)) {
    log::debug(kPullTarget, "Skipping pulled daily note — local change pending", {{"date", *date}});
    return true;
  }
  std::string content = text(change, "content").value_or("");
  auto ok = storage::upsert_daily_note(db, *date, content);
  if (ok) {
    log::debug(kPullTarget, "Applied pulled daily note change", {{"date", *date}});
    return true;
  }
  log::warn(kPullTarget, "Failed to apply pulled daily note change", {{"date", *date}, {"e", ok.error().message()}});
  return false;
}

bool apply_cloud_action_item_change(storage::Database& db, const json& change) {
  auto uuid = text(change, "uuid");
  if (!uuid) return true;
  auto status = text(change, "status");
  auto new_text = text(change, "text");
  // With the change's time, an item edited here later keeps its edit: a pull that asks for
  // an old window again (its `last_pull` kept) must not undo it.
  auto remote_time = either_text(change, "updatedAt", "updated_at");
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::optional<std::string_view>();
  };
  auto merged = storage::merge_cloud_action_item(db, *uuid, view(status), view(new_text), view(remote_time));
  if (!merged) {
    log::warn(kPullTarget, "Failed to apply pulled action item change", {{"uuid", *uuid}, {"e", merged.error().message()}});
    return false;
  }
  switch (*merged) {
    case storage::CloudItemMerge::Applied:
      log::debug(kPullTarget, "Applied pulled action item change", {{"uuid", *uuid}});
      break;
    case storage::CloudItemMerge::NotFound:
      log::debug(kPullTarget, "Action item UUID not found locally, skipping", {{"uuid", *uuid}});
      break;
    case storage::CloudItemMerge::LocalNewer:
      log::debug(kPullTarget, "Skipping pulled action item change — local is newer", {{"uuid", *uuid}});
      break;
  }
  return true;
}

SyncResult<void> pull_cloud_changes(storage::Database& db, const SyncClient& client, std::string_view access_token) {
  auto last_pull = storage::get_sync_state(db, "last_pull");
  if (!last_pull) return std::unexpected(SyncError(last_pull.error()));
  const std::string since = last_pull->value_or(std::string(kEpochSince));

  auto changes = get_cloud_changes(client, access_token, since);
  if (!changes) return std::unexpected(changes.error());
  const json& reply = *changes;

  // A change that failed to apply keeps `last_pull` where it was, so the next pull asks
  // for it again instead of skipping past it.
  bool all_applied = true;
  if (const json* items = member(reply, "actionItems"); items && items->is_array())
    for (const json& c : *items) all_applied &= apply_cloud_action_item_change(db, c);
  if (const json* meetings = member(reply, "meetings"); meetings && meetings->is_array())
    for (const json& c : *meetings) all_applied &= apply_cloud_meeting_change(db, c);
  if (const json* notes = member(reply, "dailyNotes"); notes && notes->is_array() && !notes->empty()) {
    // The queued notes are looked up once for the whole reply, not once per note.
    auto pending = storage::list_queued_entity_uuids(db, "daily_note");
    const std::unordered_set<std::string> none;
    for (const json& c : *notes) all_applied &= apply_cloud_daily_note_change(db, c, pending ? *pending : none);
  }

  auto server_time = text(reply, "serverTime");
  if (server_time && !all_applied) {
    log::warn(kPullTarget, "Pull kept last_pull — some changes failed to apply", {{"server_time", *server_time}});
  } else if (server_time) {
    if (auto ok = storage::set_sync_state(db, "last_pull", *server_time); !ok)
      return std::unexpected(SyncError(ok.error()));
  }
  if (auto ok = storage::set_sync_state(db, "last_sync", records::format_rfc3339_offset(records::utc_now())); !ok)
    return std::unexpected(SyncError(ok.error()));
  (void)storage::delete_sync_state_key(db, "last_sync_error");
  return {};
}

SyncResult<uint32_t> run_manual_sync(storage::Database& db) {
  auto client = new_sync_client();
  if (!client) return std::unexpected(client.error());
  if (auto backfilled = backfill_sync_queue(db, 50); !backfilled) return std::unexpected(SyncError(backfilled.error()));
  auto pushed = drain_sync_queue(db, *client);
  if (!pushed) return std::unexpected(pushed.error());
  auto token = ensure_valid_access_token(db, *client);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(SyncError::not_logged_in());
  if (auto pulled = pull_cloud_changes(db, *client, **token); !pulled) return std::unexpected(pulled.error());
  // The service took the token for the whole cycle: an earlier refusal is over.
  (void)storage::delete_sync_state_key(db, "session_revoked");
  return *pushed;
}

}  // namespace tw::sync
