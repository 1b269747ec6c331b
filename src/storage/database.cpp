// Opening the database handle and taking its connection lock.
#include "storage/database.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/schema.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace tw::storage {
namespace {

constexpr std::string_view kSchemaTarget = "tallywick_lib::storage::schema";

// The busy time-out comes first: switching the journal mode already takes a lock, and a
// second process opening the same new folder must wait for it, not fail.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout=5000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

StorageResult<void> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StorageError(records::IoError::from_error_code(ec)));
  // create_directories reports success when a plain file already stands at the path.
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(StorageError(records::IoError::from_error_code(
        ec ? ec : std::make_error_code(std::errc::not_a_directory))));
  return {};
}

// Two openers switching a new file to WAL at once: SQLite answers the one that would
// otherwise deadlock "database is locked" at once, without waiting. It tries again for as
// long as the busy time-out would have waited.
sql::Result<void> set_pragmas(sql::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto r = conn.execute_batch(kPragmas);
    if (r || (r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

StorageResult<DatabasePtr> open_database(std::filesystem::path data_dir) {
  if (auto r = create_folder(data_dir); !r) return std::unexpected(r.error());
  if (auto r = create_folder(data_dir / kAudioFolderName); !r) return std::unexpected(r.error());

  std::string path = (data_dir / kDatabaseFileName).string();
  if (path.find('\0') != std::string::npos)
    return std::unexpected(StorageError(sql::Error{SQLITE_MISUSE, "database path contains a NUL character"}));
  if (!records::is_valid_utf8(path))
    return std::unexpected(StorageError(sql::Error{SQLITE_MISUSE, "database path is not valid UTF-8"}));

  auto conn = sql::Connection::open(path, kOpenFlags);
  if (!conn) return std::unexpected(StorageError(conn.error()));
  // From here on a failure drops `conn`, which closes the connection.
  // SQLite opens a file it may not write read-only without a word; every later write would
  // then fail on its own. Refuse such a file here, with a text that says why.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) {
    return std::unexpected(StorageError(sql::Error{
        SQLITE_READONLY, fmt::format("the database file {} cannot be written ({})", path,
                                     sqlite3_errstr(SQLITE_READONLY))}));
  }
  if (auto r = set_pragmas(*conn); !r) return std::unexpected(StorageError(r.error()));
  if (auto r = run_migrations(*conn); !r) return std::unexpected(StorageError(r.error()));
  if (auto r = detail::register_search_functions(*conn); !r) return std::unexpected(StorageError(r.error()));
  return std::make_shared<Database>(std::move(data_dir), std::move(*conn));
}

ConnectionGuard lock_connection(Database& db) {
  auto guard = db.conn_.lock();
  if (guard.was_poisoned()) log::error(kSchemaTarget, "Database mutex was poisoned — recovering lock");
  return guard;
}

}  // namespace tw::storage
