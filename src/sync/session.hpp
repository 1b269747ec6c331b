// The signed-in account's session: sign-in and registration, keeping the access token
// usable (account check, then refresh), unlinking, and the sync status report.
#pragma once

#include "records/capture.hpp"
#include "records/cloud.hpp"
#include "storage/database.hpp"
#include "sync/client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tw::sync {

// The stored access token after an account check (refreshed when the service refused it),
// nothing when no token is stored, or the failure.
SyncResult<std::optional<std::string>> ensure_valid_access_token(storage::Database& db, const SyncClient& client);
// Builds a client and returns what ensure_valid_access_token returns for it.
SyncResult<std::optional<std::string>> sync_auth_context(storage::Database& db);

SyncResult<records::CloudAccount> link_cloud_account(storage::Database& db, std::string_view email,
                                                     std::string_view password);
SyncResult<records::CloudAccount> register_cloud_account(storage::Database& db, std::string_view email,
                                                         std::string_view password, std::string_view name);
SyncResult<void> clear_sync_account(storage::Database& db);
std::expected<records::SyncStatus, records::StorageError> load_sync_status(storage::Database& db);

}  // namespace tw::sync
