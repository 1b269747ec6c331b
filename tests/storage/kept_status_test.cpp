// The outcomes of runs the store refused: kept in memory when even their file is refused
// (a full disk), shown by every read while they wait, stored by the handle's thread from the
// start on, written at once when the program quits, and stored only over their own run.
#include "common/quit.hpp"
#include "storage/meetings.hpp"
#include "support/small_disk.hpp"
#include "support/storage_fixture.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

namespace tw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class KeptStatusTest : public StorageTest {
 protected:
  // A recorded meeting whose run has begun.
  int64_t running_meeting() {
    auto id = storage::create_meeting(db(), "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z");
    EXPECT_TRUE(id);
    EXPECT_TRUE(storage::begin_processing_run(db(), *id, storage::RunKind::Processing, "captured", std::nullopt));
    return *id;
  }
  std::string stored_status(int64_t id) {
    return scalar_text(fmt::format("SELECT status || '|' || COALESCE(error_msg, 'NULL') FROM meetings WHERE id = {}", id))
        .value_or("none");
  }
  std::string read_status(int64_t id) {
    auto detail = storage::get_meeting_detail(db(), id);
    EXPECT_TRUE(detail);
    return detail ? detail->status + "|" + detail->error_msg.value_or("NULL") : "none";
  }
  std::string listed_status(int64_t id) {
    const auto list = storage::list_meeting_summaries(db(), 100, 0).value();
    for (const auto& m : list)
      if (m.id == id) return m.status + "|" + m.error_msg.value_or("NULL");
    return "none";
  }
  fs::path kept_file(int64_t id) { return data_dir() / "kept-statuses" / fmt::format("{}.json", id); }
  void write_kept_file(int64_t id, const std::string& json) {
    fs::create_directories(kept_file(id).parent_path());
    std::ofstream(kept_file(id)) << json;
  }
  bool waits_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Another program's write lock on the store.
  struct OtherWriter {
    explicit OtherWriter(const fs::path& file) {
      EXPECT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~OtherWriter() { release(); }
    void release() {
      if (!conn) return;
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(conn);
      conn = nullptr;
    }
    sqlite3* conn = nullptr;
  };
  const std::string failure = "Transcription failed: decoder exploded";
};

// The disk under the data folder is full while a run fails: neither the store nor the kept
// file take the outcome. It is kept in memory, every read shows it, and it is stored (and
// the run's record ends) once the disk takes writes again.
TEST_F(KeptStatusTest, an_outcome_refused_by_a_full_disk_is_shown_and_stored_once_the_disk_takes_writes) {
  SmallDisk disk(data_dir(), 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small disk cannot be mounted here";
  const int64_t id = running_meeting();
  db().set_status_retry({2, 1ms, 1ms, 20ms});
  const fs::path filler = data_dir() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), block.size())) {}
  }
  {
    std::ofstream out(data_dir() / "filler2", std::ios::binary);
    while (out.put('x')) {}
  }
  LogCapture logs;
  auto stored = storage::store_status_retrying(db(), id, "failed", failure);
  ASSERT_FALSE(stored) << "the full disk took the write";
  EXPECT_FALSE(fs::exists(kept_file(id)));
  EXPECT_TRUE(logs.contains(log::Level::Error, "it is kept in memory (its file was refused too)"));
  EXPECT_EQ(stored_status(id), "processing|NULL");
  EXPECT_EQ(read_status(id), "failed|" + failure);
  EXPECT_EQ(listed_status(id), "failed|" + failure);
  ASSERT_TRUE(storage::kept_status(db(), id));

  fs::remove(filler);
  fs::remove(data_dir() / "filler2");
  ASSERT_TRUE(waits_until([&] { return !storage::kept_status(db(), id); }));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
  EXPECT_FALSE(fs::exists(kept_file(id)));
  EXPECT_FALSE(storage::status_before_run(db(), id).value());
  // The start after it finds nothing to recover: the failure is not forgotten.
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
}

// A session starts while another program holds the store locked: the outcome an earlier
// session kept is shown by the reads at once and stored by the handle's thread once the lock
// goes, not only at the next start.
TEST_F(KeptStatusTest, a_kept_outcome_is_shown_and_stored_after_a_start_on_a_locked_store) {
  const int64_t id = running_meeting();
  const std::string uuid = scalar_text(fmt::format("SELECT uuid FROM meetings WHERE id = {}", id)).value();
  write_kept_file(id, nlohmann::json{{"status", "failed"}, {"errorMsg", failure}, {"meetingUuid", uuid},
                                     {"over", "processing"}}.dump());
  db().set_status_retry({2, 1ms, 1ms, 20ms});
  exec("PRAGMA busy_timeout=20");
  OtherWriter other(db().database_path());
  (void)storage::recover_stale_processing(db());
  EXPECT_EQ(stored_status(id), "processing|NULL");
  EXPECT_EQ(read_status(id), "failed|" + failure);
  EXPECT_EQ(listed_status(id), "failed|" + failure);
  auto found = storage::search_meeting_summaries(db(), "Meeting", 10).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].status, "failed");

  other.release();
  ASSERT_TRUE(waits_until([&] { return !storage::kept_status(db(), id); }));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
}

// A kept file counts only over its own run: not for a meeting that is gone (or whose id a
// new meeting took), nor for one that has moved on since; each such file goes with a WARN.
TEST_F(KeptStatusTest, a_kept_file_is_stored_only_over_its_own_run) {
  struct Case {
    std::string name;
    std::string status_now;    // the meeting's stored status ("" = no meeting)
    bool same_uuid;
    std::string over;          // "" = a file without its run's status
    std::string expected;      // stored and read in the end
  };
  const std::vector<Case> cases = {
      {"its own run", "processing", true, "processing", "failed|" + failure},
      {"its run after the stored transcript", "transcribed", true, "transcribed", "failed|" + failure},
      {"moved on: completed since", "completed", true, "processing", "completed|NULL"},
      {"never processed, a file without its run", "captured", true, "", "captured|NULL"},
      {"another meeting under the same id", "processing", false, "processing", "failed|" + std::string(storage::kInterruptedMessage)},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    auto id = storage::create_meeting(db(), c.name, "2024-05-02T10:00:00Z").value();
    exec(fmt::format("UPDATE meetings SET status = '{}' WHERE id = {}", c.status_now, id));
    nlohmann::json kept{{"status", "failed"}, {"errorMsg", failure}};
    kept["meetingUuid"] = c.same_uuid ? scalar_text(fmt::format("SELECT uuid FROM meetings WHERE id = {}", id)).value()
                                      : storage::new_uuid_string();
    if (!c.over.empty()) kept["over"] = c.over;
    write_kept_file(id, kept.dump());
    ids.push_back(id);
  }
  write_kept_file(999, nlohmann::json{{"status", "completed"}}.dump());
  LogCapture logs;
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stored_status(ids[i]), cases[i].expected);
    EXPECT_EQ(read_status(ids[i]), cases[i].expected);
    EXPECT_FALSE(fs::exists(kept_file(ids[i])));
  }
  EXPECT_FALSE(fs::exists(kept_file(999)));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings WHERE id = 999"), 0);
  EXPECT_EQ(logs.find(log::Level::Warn, "A kept status was not stored: its meeting is gone or has moved on since its run").size(), 4u);
}

// The store is locked while a run's outcome is tried again: the outcome is on file from the
// first refusal (a kill during the tries loses nothing), and a quit ends the tries at once.
TEST_F(KeptStatusTest, a_quit_during_the_tries_ends_them_at_once_and_the_next_start_stores_the_outcome) {
  const int64_t id = running_meeting();
  exec("PRAGMA busy_timeout=20");
  OtherWriter other(db().database_path());
  auto tries = std::async(std::launch::async, [&] {
    return storage::store_status_retrying(db(), id, "failed", failure);  // 8 tries, 13 s and more
  });
  ASSERT_TRUE(waits_until([&] { return fs::exists(kept_file(id)); }, 2s)) << "not kept while it is tried again";
  const auto quit_at = std::chrono::steady_clock::now();
  common::request_quit();
  ASSERT_EQ(tries.wait_for(1s), std::future_status::ready) << "the quit waited for the tries";
  EXPECT_FALSE(tries.get());
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 1s);
  storage::write_kept_statuses(db());
  other.release();
  EXPECT_EQ(stored_status(id), "processing|NULL");
  // The next start (a new handle on the same folder) stores it: not "captured" again.
  db_.reset();
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
}

}  // namespace
}  // namespace tw::test
