// Sync queue push: dispatch per entity type, per-entry outcomes and the prune.
#include "sync/queue.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/sync_repo.hpp"
#include "sync/changes.hpp"
#include "sync/session.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tw::sync {
namespace {

constexpr std::string_view kSyncQueueTarget = "tallywick_lib::sync::queue";

using nlohmann::json;

SyncResult<void> send_entry(const SyncClient& client, std::string_view token, const storage::SyncQueueEntry& e,
                            const json& body, NoAnswer* no_answer) {
  if (e.entity_type == "meeting") {
    if (e.operation == "delete") return delete_cloud_meeting(client, token, e.entity_uuid, no_answer);
    return push_meetings(client, token, {body}, no_answer);
  }
  if (e.entity_type == "daily_note") return push_daily_note(client, token, body, no_answer);
  return update_cloud_action_item(client, token, e.entity_uuid, body, no_answer);
}

// An answer that says nothing about the entry itself: the service is busy or broken, or
// sends the request elsewhere (a redirect is never followed, so the entry never arrived).
bool service_unavailable(const SyncError& e) {
  if (e.kind != SyncError::Kind::Server) return false;
  return e.status_code == 429 || e.status_code >= 500 || (e.status_code >= 300 && e.status_code < 400);
}

// One drain of the queue at a time in the process: the background loop and a manual sync
// would otherwise send the same oldest entries side by side.
std::mutex& drain_mutex() {
  static std::mutex mu;
  return mu;
}

// After an accepted upsert: the meeting counts as synced only when what was sent is still
// what it holds. An edit made after the entry was queued leaves it unsynced, so the
// backfill sends the newer state even when no later entry carries it.
void mark_pushed_meeting(storage::Database& db, const storage::SyncQueueEntry& e, const json& sent) {
  if (e.operation == "delete") {
    (void)storage::mark_meeting_synced(db, e.entity_uuid);
    return;
  }
  auto id = storage::query_meeting_id_by_uuid(db, e.entity_uuid);
  if (!id) return;
  auto current = build_meeting_sync_payload(db, *id);
  if (!current) return;
  if (*current == sent) {
    (void)storage::mark_meeting_synced(db, e.entity_uuid);
  } else {
    log::debug(kSyncQueueTarget, "Meeting changed after it was queued — left unsynced", {{"entry_id", e.id}});
    (void)storage::mark_meeting_unsynced(db, *id);
  }
}

}  // namespace

SyncResult<uint32_t> drain_sync_queue(storage::Database& db, const SyncClient& client) {
  // A drain that starts while another runs waits for it and then sends what is left.
  std::lock_guard drain_lock(drain_mutex());
  auto token = ensure_valid_access_token(db, client);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(SyncError::not_logged_in());

  auto entries = storage::list_pending_sync_entries(db, kPushBatchSize);
  if (!entries) return std::unexpected(SyncError(entries.error()));
  if (entries->empty()) return 0u;

  uint32_t count = 0;
  // The first failure that said nothing about its entry (no answer, 429, 5xx); it counts no
  // attempt, so changes made offline or during an outage are never pruned.
  std::optional<SyncError> undelivered;
  bool stopped = false;
  uint32_t timeouts_in_a_row = 0;
  for (const auto& e : *entries) {
    const bool known = e.entity_type == "meeting" || e.entity_type == "daily_note" || e.entity_type == "action_item";
    if (!known) {
      log::warn(kSyncQueueTarget, "Unknown sync entity type, skipping", {{"entity_type", e.entity_type}});
      if (auto ok = storage::delete_sync_entry(db, e.id); !ok) return std::unexpected(SyncError(ok.error()));
      continue;
    }

    SyncResult<void> sent;
    NoAnswer no_answer = NoAnswer::None;
    json body;
    if (e.entity_type == "meeting" && e.operation == "delete") {
      sent = send_entry(client, **token, e, json(), &no_answer);
    } else {
      auto parsed = records::parse_json(e.payload);
      if (!parsed) {
        // An unreadable payload can never be sent: count it against the entry so the
        // prune removes it, and let the rest of the batch through.
        sent = std::unexpected(SyncError::serialization(parsed.error().text));
      } else {
        body = std::move(*parsed);
        sent = send_entry(client, **token, e, body, &no_answer);
      }
    }

    if (sent) {
      if (auto ok = storage::delete_sync_entry(db, e.id); !ok) return std::unexpected(SyncError(ok.error()));
      ++count;
      if (e.entity_type == "meeting") mark_pushed_meeting(db, e, body);
      log::debug(kSyncQueueTarget, "Sync entry completed", {{"entry_id", e.id}, {"entity_type", e.entity_type}});
      continue;
    }
    const SyncError& err = sent.error();
    if (err.kind == SyncError::Kind::Auth) return std::unexpected(SyncError::auth("Token expired during sync"));

    const bool no_reply = err.kind == SyncError::Kind::Network && no_answer != NoAnswer::None;
    timeouts_in_a_row = no_reply && no_answer == NoAnswer::TimedOut ? timeouts_in_a_row + 1 : 0;
    if (no_reply || service_unavailable(err)) {
      log::warn(kSyncQueueTarget, "Sync entry not delivered — will retry", {{"entry_id", e.id}, {"err_msg", err.message()}});
      if (!undelivered) undelivered = err;
      // A service that cannot be reached, or says it is busy, is not tried again in this
      // call; one time-out (or a broken connection) may belong to its entry and the next
      // one may pass, but a second time-out in a row means the service does not answer.
      if (no_answer == NoAnswer::Unreachable || service_unavailable(err) || timeouts_in_a_row >= kTimeoutsInARowLimit) {
        stopped = true;
        break;
      }
      continue;
    }

    const std::string text = err.message();
    log::warn(kSyncQueueTarget, "Sync entry failed", {{"entry_id", e.id}, {"attempts", e.attempts + 1}, {"err_msg", text}});
    if (auto ok = storage::record_sync_failure(db, e.id, text); !ok) return std::unexpected(SyncError(ok.error()));
  }

  if (!stopped) {
    auto pruned = storage::delete_exhausted_sync_entries(db, kPushAttemptLimit);
    if (!pruned) return std::unexpected(SyncError(pruned.error()));
    if (*pruned > 0)
      log::warn(kSyncQueueTarget, fmt::format("Pruned sync entries exceeding {} attempts", kPushAttemptLimit),
                {{"pruned", *pruned}});
  }
  // Nothing delivered and the service never answered for an entry: that is the call's outcome.
  if (count == 0 && undelivered) return std::unexpected(*undelivered);
  return count;
}

}  // namespace tw::sync
