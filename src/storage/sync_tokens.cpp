#include "storage/sync_tokens.hpp"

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
  TW_TRY(conn->execute_batch("BEGIN IMMEDIATE"));
  auto write = [&](std::string_view key, const std::string& value) {
    return conn->execute(
        "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
  };
  auto first = write("access_token", access);
  auto second = first ? write("refresh_token", refresh) : first;
  if (!second) {
    (void)conn->execute_batch("ROLLBACK");
    return std::unexpected(StorageError(second.error()));
  }
  if (auto done = conn->execute_batch("COMMIT"); !done) {
    (void)conn->execute_batch("ROLLBACK");
    return std::unexpected(StorageError(done.error()));
  }
  return {};
}

}  // namespace tw::storage
