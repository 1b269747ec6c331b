// Meeting detection's recordings in the recorder: an automatic start (its session, marker
// and ownership), the user's take-over of a warm-up (it becomes the user's recording, the
// marker goes, a later stop or start-up recovery keeps it) and a warm-up cancelled.
#include "recorder/fixture.hpp"
#include "support/log_capture.hpp"

namespace tw::test {
namespace {

using AutomaticStart = RecorderTest;
using WarmupTakeOver = RecorderTest;
using WarmupCancel = RecorderTest;

// The session runs under meeting detection's ownership, its marker beside the recording
// before anyone can see the recording as automatic; a start refused because a recording
// runs leaves that recording, its ownership and the new file's name alone.
TEST_F(AutomaticStart, TheSessionItsMarkerAndItsOwnership) {
  for (bool warmup : {false, true}) {
    SCOPED_TRACE(warmup ? "warm-up" : "automatic");
    mic_for(2000);
    const records::CaptureConfig config = automatic_config();
    auto started = recorder.start_automatic(config, "Zoom", 7, warmup);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->session_id, session_id());
    EXPECT_TRUE(fs::exists(recording_files::marker_path(config.output_path)));
    EXPECT_EQ(recorder.kind(), warmup ? recorder::Kind::Warmup : recorder::Kind::Automatic);
    EXPECT_EQ(recorder.warmup_running(), warmup);
    EXPECT_EQ(recorder.automatic_running(), !warmup);
    EXPECT_EQ(recorder.app(), "Zoom");

    records::CaptureConfig other = automatic_config();
    other.output_path = audio_dir() / "meeting_1.wav";
    auto refused = recorder.start_automatic(other, "Slack", 9, !warmup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kAlreadyActive);
    EXPECT_FALSE(fs::exists(recording_files::marker_path(other.output_path)));
    EXPECT_EQ(session_id(), started->session_id);
    EXPECT_EQ(recorder.kind(), warmup ? recorder::Kind::Warmup : recorder::Kind::Automatic);
    EXPECT_EQ(recorder.app(), "Zoom");
    ASSERT_TRUE(recorder.stop());
  }
}

// The recorder's health answer names who records and, for an automatic recording only,
// its app; once stopped it captures nothing and names no one.
TEST_F(AutomaticStart, TheHealthAnswerNamesWhoRecordsAndTheAppOfAnAutomaticOne) {
  EXPECT_FALSE(recorder.health().capture.is_capturing);
  for (bool warmup : {false, true}) {
    SCOPED_TRACE(warmup ? "warm-up" : "automatic");
    mic_for(2000);
    ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, warmup));
    const recorder::Health health = recorder.health();
    EXPECT_TRUE(health.capture.is_capturing);
    EXPECT_FALSE(health.capture.error);
    EXPECT_EQ(health.capture.kind, warmup ? "warmup" : "automatic");
    EXPECT_EQ(health.capture.app_name, warmup ? std::nullopt : std::optional<std::string>("Zoom"));
    ASSERT_TRUE(health.capture.audio_flowing);
    EXPECT_EQ(!health.recording_file.empty(), *health.capture.audio_flowing);
    EXPECT_EQ(health.capture.started_at.has_value(), *health.capture.audio_flowing);
    ASSERT_TRUE(recorder.stop());
    const recorder::Health after = recorder.health();
    EXPECT_FALSE(after.capture.is_capturing);
    EXPECT_FALSE(after.capture.kind);
    EXPECT_TRUE(after.recording_file.empty());
  }
}

// The user's start takes the warm-up over: its id and start are answered, nothing new
// starts, and its stop follows the manual rules.
TEST_F(WarmupTakeOver, TheUsersStartMakesTheWarmupAManualRecording) {
  const fs::path main = audio_dir() / "meeting_1714644000000.wav";
  write_recording(main, 4000, false);
  write_file(recording_files::marker_path(main), "{}");
  const std::string id = place_session(main, 20 * 16000);
  recorder.adopt(id, true);
  ASSERT_TRUE(recorder.warmup_running());

  LogCapture logs;
  auto started = recorder.start_manual(audio_dir(), manual_config("other.wav"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->session_id, id);
  EXPECT_EQ(started->started_at, kSessionStart);
  EXPECT_TRUE(flags_clear());
  EXPECT_EQ(recorder.kind(), recorder::Kind::Manual);
  auto promoted = logs.find(log::Level::Info, "Promoting provisional auto-detect capture to manual capture");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].field("session"), id);
  EXPECT_FALSE(logs.contains("Starting capture"));
  EXPECT_FALSE(fs::exists(audio_dir() / "other.wav"));
  EXPECT_FALSE(fs::exists(recording_files::marker_path(main)));

  // 20 seconds with a silent loopback: stored, because the recording is a manual one now.
  auto stopped = recorder.stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->automatic);
  const recorder::Stored stored = recorder.store(
      db(), stopped->result, recorder::StoreRequest{recorder::Context::StopCommand, stopped->automatic, "Meeting A", {}});
  EXPECT_TRUE(stored.meeting_id);
  EXPECT_EQ(stored.error, std::nullopt);
  EXPECT_FALSE(fs::exists(recording_files::marker_path(main)));
  EXPECT_TRUE(fs::exists(main));
}

// Only a warm-up is taken over, and only once: the promoted recording is no longer the
// warm-up's, so cancelling the warm-up leaves it running with its file.
TEST_F(WarmupTakeOver, APromotedRecordingOutlivesTheWarmupsCancel) {
  mic_for(2000);
  const records::CaptureConfig config = automatic_config();
  ASSERT_TRUE(recorder.start_automatic(config, "Zoom", 7, true));
  auto promoted = recorder.promote_to_manual();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->session_id, session_id());
  EXPECT_FALSE(recorder.warmup_running());
  EXPECT_FALSE(recorder.promote_to_manual());  // only once
  LogCapture logs;
  recorder.cancel_warmup("Zoom", "start debounce cancelled");
  EXPECT_EQ(session_id(), promoted->session_id);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Warmup capture already gone"));
  EXPECT_TRUE(fs::exists(config.output_path));
  ASSERT_TRUE(recorder.stop());

  // An automatic recording past its warm-up stays meeting detection's.
  mic_for(2000);
  ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, false));
  EXPECT_FALSE(recorder.promote_to_manual());
  EXPECT_EQ(recorder.kind(), recorder::Kind::Automatic);
  EXPECT_FALSE(recorder.start_manual(audio_dir(), manual_config("mine.wav")));
  EXPECT_EQ(recorder.kind(), recorder::Kind::Automatic);
}

// From the take-over on the recording is the user's, so a quit or a crash that ends it
// before its stop leaves a recording that the next start registers as a meeting, however
// short, rather than deleting it as an unconfirmed warm-up.
TEST_F(WarmupTakeOver, APromotedWarmupLosesItsMarkerAndSurvivesTheNextStart) {
  mic_for(3000);
  const records::CaptureConfig config = automatic_config();
  const fs::path rec = config.output_path;
  auto warm = recorder.start_automatic(config, "Zoom", 7, true);
  ASSERT_TRUE(warm);
  ASSERT_TRUE(fs::exists(recording_files::marker_path(rec)));
  auto started = recorder.start_manual(audio_dir(), manual_config("meeting_1.wav"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->session_id, warm->session_id);
  EXPECT_FALSE(fs::exists(recording_files::marker_path(rec)));
  wait_recorded();
  // The program ends: the quit stops the session without storing a meeting.
  ASSERT_TRUE(audio::stop_capture_session(recorder.session()));
  ASSERT_GT(fs::file_size(rec), 10'000u);
  EXPECT_EQ(recorder::recover_orphaned_audio(db()), 1u);
  EXPECT_TRUE(fs::exists(rec));
  auto conn = storage::lock_connection(db());
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM meetings WHERE audio_path = ?", rec.string()).value_or(-1), 1);
}

// A cancelled warm-up is a false alarm: its files go, unless it grew past the cap of the
// false-alarm rule (100 s of microphone: 3.2 MB, above 3 MiB), when it is kept as an
// orphan with its marker and a WARN.
TEST_F(WarmupCancel, ItsFilesGoBelowTheCapAndStayFromIt) {
  struct Case {
    const char* name;
    int ms;
    bool kept;
  };
  const std::vector<Case> cases = {{"three seconds", 3000, false}, {"at the cap", 100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mic_for(c.ms);
    const records::CaptureConfig config = automatic_config();
    const fs::path rec = config.output_path;
    ASSERT_TRUE(recorder.start_automatic(config, "Zoom", 7, true));
    wait_recorded();
    LogCapture logs;
    recorder.cancel_warmup("Zoom", "start debounce cancelled");
    EXPECT_FALSE(audio::is_capturing(recorder.session()));
    EXPECT_FALSE(recorder.warmup_running());
    auto cancelled = logs.find(log::Level::Info, "Cancelled provisional auto-detect capture");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].field("app"), "Zoom");
    EXPECT_EQ(cancelled[0].field("reason"), "start debounce cancelled");
    if (c.kept) {
      ASSERT_TRUE(fs::exists(rec));
      EXPECT_GE(fs::file_size(rec), recorder::kFalseAlarmKeepBytes);
      EXPECT_TRUE(fs::exists(recording_files::marker_path(rec)));
      EXPECT_TRUE(logs.contains(log::Level::Warn, "Provisional cleanup: refusing to delete large file"));
    } else {
      EXPECT_EQ(entry_names(audio_dir()), std::set<std::string>{});
    }
    for (const auto& name : entry_names(audio_dir())) fs::remove(audio_dir() / name);
  }
}

}  // namespace
}  // namespace tw::test
