// The outcomes of runs the store refused: kept in memory when even their file is refused
// (a full disk), shown by every read while they wait, stored by the handle's thread from the
// start on, written at once when the program quits, and stored only over their own run.
#include "common/quit.hpp"
#include "storage/meetings.hpp"
#include "support/small_disk.hpp"
#include "support/storage_fixture.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>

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

  // Fills the disk under the data folder to its last byte.
  void fill_disk() {
    {
      std::ofstream out(data_dir() / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'x');
      while (out.write(block.data(), block.size())) {}
    }
    std::ofstream out(data_dir() / "filler2", std::ios::binary);
    while (out.put('x')) {}
  }
  void free_disk() {
    fs::remove(data_dir() / "filler");
    fs::remove(data_dir() / "filler2");
  }
  std::optional<nlohmann::json> on_disk(int64_t id) {
    std::ifstream in(kept_file(id));
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in, nullptr, false);
  }
};

// The disk under the data folder is full while a run fails: the store refuses the outcome,
// but the place its run reserved on disk when it began takes it. Every read shows it, and it
// is stored (and the run's record ends) once the disk takes writes again.
TEST_F(KeptStatusTest, an_outcome_refused_by_a_full_disk_is_shown_and_stored_once_the_disk_takes_writes) {
  SmallDisk disk(data_dir(), 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small disk cannot be mounted here";
  const int64_t id = running_meeting();
  db().set_status_retry({2, 1ms, 1ms, 20ms});
  fill_disk();
  LogCapture logs;
  auto stored = storage::store_status_retrying(db(), id, "failed", failure);
  ASSERT_FALSE(stored) << "the full disk took the write";
  ASSERT_TRUE(on_disk(id));
  EXPECT_EQ((*on_disk(id))["status"], "failed");
  EXPECT_EQ((*on_disk(id))["errorMsg"], failure);
  EXPECT_TRUE(logs.contains(log::Level::Error, "it is kept and stored once the store takes writes again"));
  EXPECT_EQ(stored_status(id), "processing|NULL");
  EXPECT_EQ(read_status(id), "failed|" + failure);
  EXPECT_EQ(listed_status(id), "failed|" + failure);
  ASSERT_TRUE(storage::kept_status(db(), id));

  free_disk();
  ASSERT_TRUE(waits_until([&] { return !storage::kept_status(db(), id); }));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
  EXPECT_FALSE(fs::exists(kept_file(id)));
  EXPECT_FALSE(storage::status_before_run(db(), id).value());
  // The start after it finds nothing to recover: the failure is not forgotten.
  ASSERT_TRUE(storage::recover_stale_processing(db()));
  EXPECT_EQ(stored_status(id), "failed|" + failure);
}

// The program dies while the disk is full and a failed run's outcome waits (a crash, a kill,
// a power cut): the next start finds the failure in the run's reserved place, never the status
// from before the run. A run cut off before its end reads as before it, and the places
// reserved by runs that ended or were cut off are gone after the start.
TEST_F(KeptStatusTest, a_crash_while_the_disk_is_full_leaves_the_failed_run_for_the_next_start) {
  SmallDisk disk(data_dir(), 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small disk cannot be mounted here";
  const int64_t failed = running_meeting();
  const int64_t cut_off = running_meeting();
  const int64_t ended = running_meeting();
  ASSERT_TRUE(storage::update_meeting_status(db(), ended, "completed", std::nullopt));
  ASSERT_TRUE(storage::end_processing_run(db(), ended));
  EXPECT_FALSE(fs::exists(kept_file(ended))) << "an ended run keeps its reserved place";
  ASSERT_TRUE(fs::exists(kept_file(cut_off)));
  db().set_status_retry({2, 1ms, 1ms, 20ms});
  fill_disk();
  ASSERT_FALSE(storage::store_status_retrying(db(), failed, "failed", failure));
  db_.reset();  // all that memory held is gone
  free_disk();

  ASSERT_TRUE(storage::recover_stale_processing(db()));
  EXPECT_EQ(stored_status(failed), "failed|" + failure);
  EXPECT_EQ(stored_status(cut_off), "captured|NULL");
  EXPECT_EQ(stored_status(ended), "completed|NULL");
  for (int64_t id : {failed, cut_off, ended}) EXPECT_FALSE(fs::exists(kept_file(id))) << id;
}

// What stands in the folder of kept files in place of a record (a FIFO, a link to a device,
// a file larger than any record) is not read: the start neither hangs nor fills its memory.
TEST_F(KeptStatusTest, a_start_reads_only_the_kept_records_themselves) {
  const int64_t id = running_meeting();
  const fs::path folder = kept_file(id).parent_path();
  fs::remove(kept_file(id));
  ASSERT_EQ(::mkfifo((folder / "7.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder / "8.json");
  const std::string uuid = scalar_text(fmt::format("SELECT uuid FROM meetings WHERE id = {}", id)).value();
  const std::string big = nlohmann::json{{"status", "failed"}, {"errorMsg", std::string(100 * 1024, 'x')},
                                         {"meetingUuid", uuid}, {"over", "processing"}}.dump();
  write_kept_file(id, big);
  auto recovered = std::async(std::launch::async, [&] { return storage::recover_stale_processing(db()); });
  ASSERT_EQ(recovered.wait_for(10s), std::future_status::ready) << "the start hangs on what stands in the folder";
  ASSERT_TRUE(recovered.get());
  EXPECT_EQ(stored_status(id), "captured|NULL");
  EXPECT_TRUE(fs::exists("/dev/zero"));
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
