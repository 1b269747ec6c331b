// Account session: the tokens live only in sync_state; every operation reads them anew.
#include "sync/session.hpp"

#include "common/log.hpp"
#include "storage/sync_repo.hpp"
#include "net/service_address.hpp"
#include "storage/sync_tokens.hpp"
#include "sync/changes.hpp"

#include <mutex>

namespace tw::sync {
namespace {

constexpr std::string_view kClientTarget = "tallywick_lib::sync::client";
constexpr std::string_view kSessionTarget = "tallywick_lib::sync";

// One refresh at a time in the process: a refresh token may be single-use, so a second
// caller that raced the first waits and then uses the pair the first one stored.
std::mutex& refresh_mutex() {
  static std::mutex m;
  return m;
}

// The service has just taken this session's token: a refusal recorded earlier is over.
// Only an answer clears it; a token used optimistically without one proves nothing.
void session_confirmed(storage::Database& db) { (void)storage::delete_sync_state_key(db, "session_revoked"); }

// Whether the stored account record names another account than `uuid`. Without a readable
// record there is nothing to tell the accounts apart by.
SyncResult<bool> other_account_linked(storage::Database& db, std::string_view uuid) {
  auto stored = storage::get_sync_state(db, "account");
  if (!stored) return std::unexpected(SyncError(stored.error()));
  if (!*stored) return false;
  auto account = records::read_cloud_account(**stored);
  return account && account->uuid != uuid;
}

SyncResult<records::CloudAccount> store_login(storage::Database& db, const records::LoginResponse& reply,
                                              std::string_view email, bool registered) {
  // The queue, the pull position and the synced marks belong to the account they were made
  // for: kept, the new account would be sent the other's deletions and edits, and would
  // never get the meetings marked synced to the other one, nor pull its own changes from
  // before the old account's `last_pull`.
  auto other = other_account_linked(db, reply.user.uuid);
  if (!other) return std::unexpected(other.error());
  if (*other) {
    if (auto ok = storage::reset_sync_state(db); !ok) return std::unexpected(SyncError(ok.error()));
    log::info(kSessionTarget, "Another account signed in — previous account's sync state cleared");
  }
  if (auto ok = storage::set_sync_tokens(db, reply.tokens.access_token, reply.tokens.refresh_token); !ok)
    return std::unexpected(SyncError(ok.error()));
  if (auto ok = storage::set_sync_state(db, "account", records::serialize_cloud_account(reply.user)); !ok)
    return std::unexpected(SyncError(ok.error()));
  // A fresh session: a refusal recorded for the old one no longer holds.
  (void)storage::delete_sync_state_key(db, "session_revoked");
  log::info(kSessionTarget, registered ? "Account registered and linked" : "Account linked successfully",
            {{"email", email}, {"uuid", reply.user.uuid}});

  auto backfilled = backfill_sync_queue(db, 100);
  if (!backfilled) {
    log::warn(kSessionTarget,
              registered ? "Backfill after register failed — sync loop will retry"
                         : "Backfill after link failed — sync loop will retry",
              {{"e", backfilled.error().message()}});
  } else if (*backfilled > 0) {
    log::info(kSessionTarget,
              registered ? "Backfilled existing meetings after registration"
                         : "Backfilled existing meetings after account link",
              {{"n", *backfilled}});
  }
  return reply.user;
}

}  // namespace

SyncResult<std::optional<std::string>> ensure_valid_access_token(storage::Database& db, const SyncClient& client) {
  auto stored = storage::get_sync_state(db, "access_token");
  if (!stored) return std::unexpected(SyncError(stored.error()));
  if (!*stored) return std::optional<std::string>{};
  const std::string access = **stored;

  auto checked = send_authenticated(client, access);
  if (checked) {
    session_confirmed(db);
    return std::optional<std::string>(access);
  }
  const SyncError& err = checked.error();
  if (err.kind == SyncError::Kind::Network) {
    log::warn(kClientTarget,
              fmt::format("Network error validating access token ({}), using stored token optimistically", err.text));
    return std::optional<std::string>(access);
  }
  if (err.kind != SyncError::Kind::Auth) return std::unexpected(err);

  std::lock_guard refreshing(refresh_mutex());
  // Another caller may have refreshed while this one waited: use its token.
  auto current = storage::get_sync_state(db, "access_token");
  if (!current) return std::unexpected(SyncError(current.error()));
  if (*current && **current != access) return *current;

  auto refresh = storage::get_sync_state(db, "refresh_token");
  if (!refresh) return std::unexpected(SyncError(refresh.error()));
  if (!*refresh) return std::unexpected(SyncError::not_logged_in());

  auto pair = refresh_token_pair(client, **refresh);
  if (!pair) {
    if (pair.error().kind == SyncError::Kind::Network) {
      log::warn(kClientTarget,
                fmt::format("Network error refreshing token ({}), using stored access token", pair.error().text));
      return std::optional<std::string>(access);
    }
    return std::unexpected(pair.error());
  }
  if (auto ok = storage::set_sync_tokens(db, pair->access_token, pair->refresh_token); !ok)
    return std::unexpected(SyncError(ok.error()));
  session_confirmed(db);
  return std::optional<std::string>(pair->access_token);
}

SyncResult<std::optional<std::string>> sync_auth_context(storage::Database& db) {
  auto client = new_sync_client();
  if (!client) return std::unexpected(client.error());
  return ensure_valid_access_token(db, *client);
}

SyncResult<records::CloudAccount> link_cloud_account(storage::Database& db, std::string_view email,
                                                     std::string_view password) {
  auto client = new_sync_client();
  if (!client) return std::unexpected(client.error());
  auto reply = send_login(*client, email, password, device_name());
  if (!reply) return std::unexpected(reply.error());
  return store_login(db, *reply, email, false);
}

SyncResult<records::CloudAccount> register_cloud_account(storage::Database& db, std::string_view email,
                                                         std::string_view password, std::string_view name) {
  auto client = new_sync_client();
  if (!client) return std::unexpected(client.error());
  auto reply = send_register(*client, email, password, name, device_name());
  if (!reply) return std::unexpected(reply.error());
  return store_login(db, *reply, email, true);
}

SyncResult<void> clear_sync_account(storage::Database& db) {
  if (auto ok = storage::reset_sync_state(db); !ok) return std::unexpected(SyncError(ok.error()));
  log::info(kSessionTarget, "Account unlinked, sync state cleared");
  return {};
}

std::expected<records::SyncStatus, records::StorageError> load_sync_status(storage::Database& db) {
  records::SyncStatus status;
  auto account = storage::get_sync_state(db, "account");
  if (!account) return std::unexpected(account.error());
  if (*account) {
    // A picture kept by an older version from anywhere is not handed to the page.
    if (auto parsed = records::read_cloud_account(**account))
      status.account = with_own_picture(net::sync_api_base(), std::move(*parsed));
  }
  auto last_sync = storage::get_sync_state(db, "last_sync");
  if (!last_sync) return std::unexpected(last_sync.error());
  auto pending = storage::count_sync_queue(db);
  if (!pending) return std::unexpected(pending.error());
  auto last_error = storage::get_sync_state(db, "last_sync_error");
  if (!last_error) return std::unexpected(last_error.error());
  auto revoked = storage::get_sync_state(db, "session_revoked");
  if (!revoked) return std::unexpected(revoked.error());

  status.linked = status.account.has_value();
  status.last_sync = std::move(*last_sync);
  status.pending_count = *pending;
  status.syncing = false;
  status.last_error = std::move(*last_error);
  status.session_revoked = *revoked && **revoked == "true";
  return status;
}

}  // namespace tw::sync
