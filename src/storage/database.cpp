// Opening the database handle and taking its connection lock.
#include "storage/database.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/meetings.hpp"
#include "storage/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// Every handle opened in the process, for the checkpoint at exit.
struct OpenHandles {
  std::mutex mutex;
  std::vector<std::weak_ptr<Database>> handles;
};
OpenHandles& open_handles() {
  static OpenHandles* handles = new OpenHandles;  // outlives every thread
  return *handles;
}

void remember(const DatabasePtr& db) {
  auto& r = open_handles();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.handles, [](const std::weak_ptr<Database>& h) { return h.expired(); });
  r.handles.push_back(db);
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
  if (auto r = detail::prepare_for_search(*conn); !r) return std::unexpected(StorageError(r.error()));
  auto db = std::make_shared<Database>(std::move(data_dir), std::move(*conn));
  remember(db);
  return db;
}

ConnectionGuard lock_connection(Database& db) {
  auto guard = db.conn_.lock();
  if (guard.was_poisoned()) log::error(kSchemaTarget, "Database mutex was poisoned — recovering lock");
  return guard;
}

bool close_databases_for_exit(std::chrono::milliseconds wait) {
  std::vector<DatabasePtr> handles;
  {
    auto& r = open_handles();
    std::lock_guard lock(r.mutex);
    for (const auto& h : r.handles)
      if (auto db = h.lock()) handles.push_back(std::move(db));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Held until the process ends: nothing reaches a connection after its checkpoint.
  static auto* held = new std::vector<ConnectionGuard>;
  bool emptied = true;
  for (const auto& db : handles) {
    // What the store still refuses goes to its files now, for the next start.
    write_kept_statuses(*db);
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto guard = db->conn_.try_lock_for(left);
    if (!guard) {
      log::warn(kSchemaTarget, "A database connection is still in use at exit and stays open",
                {{"path", db->database_path().string()}});
      emptied = false;
      continue;
    }
    // Every connection checkpoints: after the first, the others of the same file find
    // nothing left to copy.
    int log_frames = -1, copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2((*guard)->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
    if (rc != SQLITE_OK) {
      log::warn(kSchemaTarget, "The database log could not be written into the database file before exit",
                {{"error", sqlite3_errstr(rc)}, {"path", db->database_path().string()}});
      emptied = false;
    }
    (*guard)->close();
    held->push_back(std::move(*guard));
  }
  if (emptied && !handles.empty())
    log::info(kSchemaTarget, "Database log written into the database file before exit",
              {{"path", handles.front()->database_path().string()}});
  return emptied;
}

}  // namespace tw::storage
