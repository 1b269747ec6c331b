// The Database handle: one SQLite connection on "tallywick.db" in the data folder, behind
// a mutex that one repository operation holds at a time.
#pragma once

#include "common/poison_mutex.hpp"
#include "records/errors.hpp"
#include "storage/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tw::storage {

using records::StorageError;

template <typename T>
using StorageResult = std::expected<T, StorageError>;

inline constexpr std::string_view kDatabaseFileName = "tallywick.db";
inline constexpr std::string_view kAudioFolderName = "audio";

using ConnectionGuard = common::PoisonMutex<sql::Connection>::Guard;

// How long a meeting's status is tried again while the store refuses it for a passing
// reason (busy, locked, full, failing I/O): `attempts` tries, the pause between them
// doubling from `first_pause` up to `max_pause`. A status still refused then is kept beside
// the store and tried again every `later_pause` until it holds (see store_status_retrying).
struct StatusRetry {
  int attempts = 8;
  std::chrono::milliseconds first_pause{250};
  std::chrono::milliseconds max_pause{5000};
  std::chrono::milliseconds later_pause{2000};
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  Database(std::filesystem::path data_dir, sql::Connection conn)
      : data_dir_(std::move(data_dir)), conn_(std::move(conn)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path audio_dir() const { return data_dir_ / kAudioFolderName; }
  std::filesystem::path database_path() const { return data_dir_ / kDatabaseFileName; }

  const StatusRetry& status_retry() const { return status_retry_; }
  // Before the handle is shared (tests shorten the waits).
  void set_status_retry(StatusRetry retry) { status_retry_ = retry; }
  // Set while a thread tries the kept statuses again for this handle (one at a time).
  std::atomic<bool>& outcome_retrier_running() { return outcome_retrier_running_; }

  // The run outcomes the store refused, by meeting id, each as the text of its kept
  // record: held here as well as in its file beside the store, since the disk that refused
  // the store may refuse the file too (see store_status_retrying).
  struct KeptOutcomes {
    std::mutex mutex;
    std::map<int64_t, std::string> records;
  };
  KeptOutcomes& kept_outcomes() { return kept_outcomes_; }

 private:
  friend ConnectionGuard lock_connection(Database& db);
  friend bool close_databases_for_exit(std::chrono::milliseconds wait);

// At an orderly quit, once the last writer is done: takes the lock of every handle still
// open in the process (waiting for each at most until `wait` has passed) and keeps it for
// good, copies the write-ahead log into the database file and empties it
// (wal_checkpoint(TRUNCATE)), and closes the connections. SQLite keeps committed changes in
// "tallywick.db-wal" until a checkpoint, so without this a copy of "tallywick.db" alone
// could lack the library. Only for a process that ends right after: any later use of a
// handle waits for ever. Answers whether the log was emptied.
bool close_databases_for_exit(std::chrono::milliseconds wait);
  std::filesystem::path data_dir_;
  common::PoisonMutex<sql::Connection> conn_;
  StatusRetry status_retry_;
  std::atomic<bool> outcome_retrier_running_{false};
  KeptOutcomes kept_outcomes_;
};

// Handles are shared, never copied: the application state, the telemetry sender and the
// sync thread each hold their own.
using DatabasePtr = std::shared_ptr<Database>;

// Creates the data folder and its "audio" folder, opens (or creates) "tallywick.db" with
// WAL, foreign keys and a 5000 ms busy timeout, and brings the schema to the current
// version. Logs nothing; the caller decides what a failure means.
StorageResult<DatabasePtr> open_database(std::filesystem::path data_dir);

// Exclusive use of the handle's connection until the guard goes out of scope. Never fails:
// a lock whose last holder left by an exception is taken over with a logged error. Not
// re-entrant: routines called under the guard take the connection, not the handle.
ConnectionGuard lock_connection(Database& db);

// At an orderly quit, once the last writer is done: takes the lock of every handle still
// open in the process (waiting for each at most until `wait` has passed) and keeps it for
// good, copies the write-ahead log into the database file and empties it
// (wal_checkpoint(TRUNCATE)), and closes the connections. SQLite keeps committed changes in
// "tallywick.db-wal" until a checkpoint, so without this a copy of "tallywick.db" alone
// could lack the library. Only for a process that ends right after: any later use of a
// handle waits for ever. Answers whether the log was emptied.
bool close_databases_for_exit(std::chrono::milliseconds wait);

}  // namespace tw::storage
