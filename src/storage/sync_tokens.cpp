// The sync account's token pair: both stored protected, in one transaction.
#include "storage/sync_tokens.hpp"

#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/secrets.hpp"

#include <string>

namespace tw::storage {

StorageResult<void> set_sync_tokens(Database& db, std::string_view access_token, std::string_view refresh_token) {
  TW_LET(std::string access, dpapi_protect(access_token));
  TW_LET(std::string refresh, dpapi_protect(refresh_token));
  access.insert(0, kProtectedPrefix);
  refresh.insert(0, kProtectedPrefix);

  auto conn = lock_connection(db);
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  auto write = [&](std::string_view key, const std::string& value) {
    return conn->execute(
        "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
  };
  TW_TRY(write("access_token", access));
  TW_TRY(write("refresh_token", refresh));
  TW_TRY(tx.commit());
  return {};
}

}  // namespace tw::storage
