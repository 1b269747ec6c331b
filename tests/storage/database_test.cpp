// Database handle: folders, open failures, the two-step first start, the poisoned lock and
// concurrent handles on one file.
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/schema.hpp"
#include "support/storage_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace tw::test {
namespace {

using storage::open_database;

TEST_F(StorageTest, OpenCreatesFolderAudioAndDatabaseThenReusesThem) {
  auto nested = dir_ / "a" / "b" / "data";
  auto db = open_database(nested);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(nested / "audio"));
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "tallywick.db"));
  EXPECT_EQ((*db)->data_dir(), nested);
  write_file(nested / "audio" / "keep.txt", "x");
  db->reset();
  auto again = open_database(nested);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::filesystem::exists(nested / "audio" / "keep.txt"));
}

TEST_F(StorageTest, PlainFileInPlaceOfDataFolderIsAnIoError) {
  auto blocker = write_file(dir_ / "blocked", "not a folder");
  auto db = open_database(blocker);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, records::StorageError::Kind::Io);
  EXPECT_TRUE(db.error().message().starts_with("Storage I/O error: ")) << db.error().message();
  EXPECT_FALSE(std::filesystem::exists(blocker / "tallywick.db"));
}

TEST_F(StorageTest, FileThatIsNotADatabaseIsASqliteError) {
  write_file(data_dir() / "tallywick.db", std::string(4096, 'x'));
  auto db = open_database(data_dir());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, records::StorageError::Kind::Sqlite);
  EXPECT_TRUE(db.error().message().starts_with("Database error: ")) << db.error().message();
}

TEST_F(StorageTest, FirstOpenLaysOutVersion15AndSecondBringsIt24) {
  auto first = open_database(data_dir());
  ASSERT_TRUE(first.has_value());
  {
    auto conn = storage::lock_connection(**first);
    EXPECT_EQ(storage::stored_schema_version(*conn).value(), 15);
  }
  auto second = open_database(data_dir());
  ASSERT_TRUE(second.has_value());
  {
    auto conn = storage::lock_connection(**second);
    EXPECT_EQ(storage::stored_schema_version(*conn).value(), 25);
  }
  // Both handles work side by side.
  auto a = storage::create_meeting(**first, "A", "2024-01-01T10:00:00Z");
  auto b = storage::create_meeting(**second, "B", "2024-01-01T11:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(storage::list_meeting_summaries(**first, 10, 0)->size(), 2u);
}

TEST_F(StorageTest, PragmasAreSetOnEveryConnection) {
  auto conn = storage::lock_connection(db());
  auto mode = conn->query_row("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->get_text(0).value(), "wal");
  EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(conn->query_int64("PRAGMA busy_timeout").value(), 5000);
}

TEST_F(StorageTest, PoisonedLockIsTakenOverWithOneErrorPerTake) {
  auto& handle = db();
  auto other = open_database(data_dir());
  ASSERT_TRUE(other.has_value());
  try {
    auto conn = storage::lock_connection(handle);
    throw std::runtime_error("operation failed half way");
  } catch (const std::runtime_error&) {
  }
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto id = storage::create_meeting(handle, "after poison", "2024-01-01T10:00:00Z");
    EXPECT_TRUE(id.has_value());
  }
  auto poisoned = logs.find(log::Level::Error, "Database mutex was poisoned — recovering lock");
  ASSERT_EQ(poisoned.size(), 2u);
  EXPECT_EQ(poisoned[0].target, "tallywick_lib::storage::schema");
  // Another handle is not affected.
  logs.clear();
  EXPECT_TRUE(storage::create_meeting(**other, "other", "2024-01-01T10:00:00Z").has_value());
  EXPECT_FALSE(logs.contains("poisoned"));
}

TEST_F(StorageTest, TwoHandlesWriteAtOnce) {
  db();
  auto a = open_database(data_dir());
  auto b = open_database(data_dir());
  ASSERT_TRUE(a && b);
  std::atomic<int> failures{0};
  auto writer = [&](storage::Database& handle, const char* prefix) {
    for (int i = 0; i < 100; ++i) {
      if (!storage::create_meeting(handle, fmt::format("{} {}", prefix, i), "2024-01-01T10:00:00Z")) ++failures;
    }
  };
  std::thread ta(writer, std::ref(**a), "a");
  std::thread tb(writer, std::ref(**b), "b");
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings"), 200);
}

TEST_F(StorageTest, WriteWaitsForAnotherConnectionsTransaction) {
  db();
  auto other = open_database(data_dir());
  ASSERT_TRUE(other.has_value());
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    auto conn = storage::lock_connection(**other);
    ASSERT_TRUE(conn->execute_batch("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');"));
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(conn->execute_batch("COMMIT"));
  });
  while (!locked) std::this_thread::yield();
  auto waited = storage::create_meeting(db(), "waited", "2024-01-01T10:00:00Z");
  holder.join();
  EXPECT_TRUE(waited.has_value()) << waited.error().message();
}

TEST_F(StorageTest, WriteFailsWhenTheLockOutlastsTheBusyTimeout) {
  db();
  exec("PRAGMA busy_timeout=50");  // the 5000 ms rule, scaled down for the test
  auto other = open_database(data_dir());
  ASSERT_TRUE(other.has_value());
  auto conn = storage::lock_connection(**other);
  ASSERT_TRUE(conn->execute_batch("BEGIN IMMEDIATE"));
  auto blocked = storage::create_meeting(db(), "blocked", "2024-01-01T10:00:00Z");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, records::StorageError::Kind::Sqlite);
  EXPECT_EQ(blocked.error().message(), "Database error: database is locked");
  ASSERT_TRUE(conn->execute_batch("ROLLBACK"));
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

TEST_F(StorageTest, TwoOpenersOfANewFolderBothSucceed) {
  // Two starts at once on a folder without a database: the second must wait for the
  // first one's schema and then find it done, not fail with "database is locked".
  constexpr int kRounds = 40;
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < kRounds; ++round) {
    const auto folder = dir_ / fmt::format("new-{}", round);
    std::latch start(2);
    std::array<std::optional<std::string>, 2> errors;
    auto open = [&](size_t i) {
      start.arrive_and_wait();
      auto db = open_database(folder);
      if (!db) errors[i] = db.error().message();
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    for (const auto& e : errors) {
      if (!e) continue;
      if (failures++ == 0) first_failure = *e;
    }
    auto after = open_database(folder);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    auto conn = storage::lock_connection(**after);
    EXPECT_EQ(storage::stored_schema_version(*conn).value(), storage::kCurrentSchemaVersion);
  }
  EXPECT_EQ(failures, 0) << "of " << 2 * kRounds << " opens; first: " << first_failure;
}

TEST_F(StorageTest, ADatabaseFileThatCannotBeWrittenIsRefusedAtOpen) {
  db();
  db_.reset();
  const auto file = data_dir() / "tallywick.db";
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // Root writes whatever the mode says: the open then runs as an ordinary user, in a child
  // process, with the folder open to it so that only the file itself is read-only.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto opened = open_database(data_dir());
    std::string answer = opened ? "opened" : opened.error().message();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answer, fmt::format("Database error: the database file {} cannot be written (attempt to write a "
                                "readonly database)",
                                file.string()));
}

}  // namespace
}  // namespace tw::test
