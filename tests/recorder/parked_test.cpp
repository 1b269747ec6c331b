// Results whose meeting row could not be written: meeting detection's end and cycle park
// them with their files and marker, and a later stop stores them, the last parked first,
// keeping one that still cannot be stored.
#include "recorder/fixture.hpp"
#include "support/log_capture.hpp"

namespace tw::test {
namespace {

using ParkedRecordings = RecorderTest;

TEST_F(ParkedRecordings, AnAutomaticRecordingWhoseRowIsRefusedIsParkedWithItsFiles) {
  struct Row {
    const char* name;
    const char* trigger;
    const char* log;
    recorder::Context context;
  };
  const std::vector<Row> cases = {
      {"create", "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "Auto-detect: failed to create meeting record: Database error: disk full — audio file preserved",
       recorder::Context::MeetingEnded},
      {"finish", "CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "Auto-detect: failed to finish meeting: Database error: disk full — deleting stub row, storing for recovery",
       recorder::Context::MeetingEnded},
      {"cycle create", "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "cycle_auto_capture: create_meeting failed: Database error: disk full — audio preserved",
       recorder::Context::Cycle},
      {"cycle finish", "CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "cycle_auto_capture: finish_meeting failed: Database error: disk full", recorder::Context::Cycle},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    // Fifty seconds of meeting detection's recording, the other side speaking.
    mic_for(50000);
    ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, false));
    wait_recorded();
    auto result = recorder.stop_own(false);
    ASSERT_TRUE(result);
    const fs::path rec = result->audio_path;
    ASSERT_TRUE(fs::exists(recording_files::marker_path(rec)));
    exec(r.trigger);
    LogCapture logs;
    const recorder::Stored stored =
        recorder.store(db(), *result, recorder::StoreRequest{r.context, true, "Zoom Meeting", "Zoom"});
    EXPECT_TRUE(logs.contains(log::Level::Error, r.log)) << r.log;
    EXPECT_TRUE(stored.parked);
    EXPECT_FALSE(stored.meeting_id);
    EXPECT_EQ(rows(), 0);
    {
      auto parked = recorder.parked().lock();
      ASSERT_EQ(parked->size(), 1u);
      EXPECT_EQ(parked->back().audio_path, rec);
      EXPECT_GT(parked->back().duration_secs, 49.0);
      EXPECT_FALSE(parked->back().meeting_id.has_value());
    }
    EXPECT_TRUE(fs::exists(rec));
    EXPECT_TRUE(fs::exists(recording_files::marker_path(rec)));
    exec("DROP TRIGGER refuse;");
    recorder.parked().lock()->clear();
  }
}

// Stored one per call, the last parked first; a recovery that fails keeps its result and
// answers its own failure, and the next one stores it.
TEST_F(ParkedRecordings, RecoveryStoresTheLastParkedFirstAndKeepsOneThatFails) {
  auto park = [&](const std::string& name, double secs) {
    park_result(recorder, audio_dir(), name, secs, kSessionStart);
  };
  park("earlier.wav", 50);
  park("later.wav", 60);

  LogCapture logs;
  auto first = recorder.recover_parked(db(), "Meeting A");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->audio_path, audio_dir() / "later.wav");
  ASSERT_TRUE((*first)->meeting_id);
  auto second = recorder.recover_parked(db(), "Meeting B");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->audio_path, audio_dir() / "earlier.wav");
  ASSERT_TRUE((*second)->meeting_id);
  EXPECT_NE((*second)->meeting_id, (*first)->meeting_id);
  auto detail = storage::get_meeting_detail(db(), *(*second)->meeting_id);
  EXPECT_EQ(detail->duration_secs, 50.0);
  EXPECT_EQ(detail->title, "Meeting B");
  auto recovering = logs.find(log::Level::Warn, "stop_capture: recovering orphaned auto-stop result — creating meeting");
  ASSERT_EQ(recovering.size(), 2u);
  EXPECT_EQ(recovering[0].field("remaining"), "1");
  EXPECT_EQ(recovering[1].field("remaining"), "0");
  EXPECT_EQ(logs.find(log::Level::Info, "Recovered orphaned meeting successfully").size(), 2u);
  // None left.
  EXPECT_FALSE(recorder.recover_parked(db(), "Meeting C"));

  // Failed recoveries.
  park("stubborn.wav", 70);
  const std::int64_t before = rows();
  exec("CREATE TRIGGER fault BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  logs.clear();
  auto refused = recorder.recover_parked(db(), "Meeting D");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(kCreateFailed));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to recover orphaned meeting: Database error: injected"));
  EXPECT_EQ(parked(), 1u);
  exec("DROP TRIGGER fault;");
  exec("CREATE TRIGGER fault BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  refused = recorder.recover_parked(db(), "Meeting D");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(kFinishFailed));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Recovery: finish_meeting failed: Database error: injected — deleting stub"));
  EXPECT_EQ(parked(), 1u);
  EXPECT_EQ(rows(), before);
  exec("DROP TRIGGER fault;");
  auto recovered = recorder.recover_parked(db(), "Meeting D");
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ((*recovered)->audio_path, audio_dir() / "stubborn.wav");
  EXPECT_EQ(parked(), 0u);
  EXPECT_EQ(rows(), before + 1);
}

}  // namespace
}  // namespace tw::test
