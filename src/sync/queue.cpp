// Sync queue push: dispatch per entity type, per-entry outcomes and the prune.
#include "sync/queue.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/sync_repo.hpp"
#include "sync/session.hpp"

#include <nlohmann/json.hpp>

namespace tw::sync {
namespace {

constexpr std::string_view kQueueTarget = "tallywick_lib::sync::queue";

using nlohmann::json;

SyncResult<void> send_entry(const SyncClient& client, std::string_view token, const storage::SyncQueueEntry& e,
                            const json& body) {
  if (e.entity_type == "meeting") {
    if (e.operation == "delete") return delete_cloud_meeting(client, token, e.entity_uuid);
    return push_meetings(client, token, {body});
  }
  if (e.entity_type == "daily_note") return push_daily_note(client, token, body);
  return update_cloud_action_item(client, token, e.entity_uuid, body);
}

}  // namespace

SyncResult<uint32_t> drain_sync_queue(storage::Database& db, const SyncClient& client) {
  auto token = ensure_valid_access_token(db, client);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(SyncError::not_logged_in());

  auto entries = storage::list_pending_sync_entries(db, kPushBatchSize);
  if (!entries) return std::unexpected(SyncError(entries.error()));
  if (entries->empty()) return 0u;

  uint32_t count = 0;
  for (const auto& e : *entries) {
    const bool known = e.entity_type == "meeting" || e.entity_type == "daily_note" || e.entity_type == "action_item";
    if (!known) {
      log::warn(kQueueTarget, "Unknown sync entity type, skipping", {{"entity_type", e.entity_type}});
      if (auto ok = storage::delete_sync_entry(db, e.id); !ok) return std::unexpected(SyncError(ok.error()));
      continue;
    }

    SyncResult<void> sent;
    if (e.entity_type == "meeting" && e.operation == "delete") {
      sent = send_entry(client, **token, e, json());
    } else {
      auto body = records::parse_json(e.payload);
      if (!body) {
        // An unreadable payload can never be sent: count it against the entry so the
        // prune removes it, and let the rest of the batch through.
        sent = std::unexpected(SyncError::serialization(body.error().text));
      } else {
        sent = send_entry(client, **token, e, *body);
      }
    }

    if (sent) {
      if (auto ok = storage::delete_sync_entry(db, e.id); !ok) return std::unexpected(SyncError(ok.error()));
      ++count;
      if (e.entity_type == "meeting") (void)storage::mark_meeting_synced(db, e.entity_uuid);
      log::debug(kQueueTarget, "Sync entry completed", {{"entry_id", e.id}, {"entity_type", e.entity_type}});
      continue;
    }
    const SyncError& err = sent.error();
    if (err.kind == SyncError::Kind::Auth) return std::unexpected(SyncError::auth("Token expired during sync"));
    // Without an answer from the service nothing was refused: stop here and keep the
    // entries' attempts, so changes made offline are never pruned.
    if (err.kind == SyncError::Kind::Network) return std::unexpected(err);

    const std::string text = err.message();
    log::warn(kQueueTarget, "Sync entry failed", {{"entry_id", e.id}, {"attempts", e.attempts + 1}, {"err_msg", text}});
    if (auto ok = storage::record_sync_failure(db, e.id, text); !ok) return std::unexpected(SyncError(ok.error()));
  }

  auto pruned = storage::delete_exhausted_sync_entries(db, kPushAttemptLimit);
  if (!pruned) return std::unexpected(SyncError(pruned.error()));
  if (*pruned > 0)
    log::warn(kQueueTarget, fmt::format("Pruned sync entries exceeding {} attempts", kPushAttemptLimit),
              {{"pruned", *pruned}});
  return count;
}

}  // namespace tw::sync
