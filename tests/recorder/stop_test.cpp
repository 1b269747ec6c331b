// What the user's stop does with the running recording: every branch of its judgement and
// storing (file size, length, the automatic rules, a row that cannot be written), a
// recording that ended early on a full disk, and whose recording the stop says it was.
#include "recorder/fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

namespace tw::test {
namespace {

using RecorderStop = RecorderTest;

// The stop, then the store as the user's stop asks it.
recorder::Stored stop_and_store(recorder::Recorder& recorder, storage::Database& db, recorder::Stopped& out) {
  auto stopped = recorder.stop();
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message());
  if (!stopped) return {};
  out = *stopped;
  return recorder.store(db, stopped->result,
                        recorder::StoreRequest{recorder::Context::StopCommand, stopped->automatic, "Meeting A", {}});
}

TEST_F(RecorderStop, EveryBranchOfTheStop) {
  enum class Kind { Manual, Automatic, Warmup };
  enum class Fault { None, Create, Finish };
  enum class Files { Stored, Removed, Kept };
  struct Case {
    std::string name;
    std::optional<std::size_t> main_bytes;  // absent: no main file
    double secs;
    Kind kind;
    bool lb_speech;
    Fault fault;
    std::string error;  // empty: stored as a meeting
    Files files;
    std::string log;  // the branch's own log line
  };
  const std::string empty_log = "stop_capture: audio file missing or empty — skipping meeting creation";
  const std::vector<Case> cases = {
      {"999 bytes", 999, 5.0, Kind::Manual, true, Fault::None, kNoAudio, Files::Removed, empty_log},
      {"1000 bytes", 1000, 5.0, Kind::Manual, true, Fault::None, "", Files::Stored, ""},
      {"no file, 1.99 s", std::nullopt, 1.99, Kind::Manual, true, Fault::None, kTooQuick, Files::Removed, empty_log},
      {"no file, 2.0 s", std::nullopt, 2.0, Kind::Manual, true, Fault::None, kNoAudio, Files::Removed, empty_log},
      {"empty automatic recording", 10, 60.0, Kind::Automatic, true, Fault::None, kNoAudio, Files::Removed, empty_log},
      {"automatic, 44.9 s", 4000, 44.9, Kind::Automatic, true, Fault::None, kAutoTooShort, Files::Removed,
       "stop_capture: auto-capture too short — discarding as notification"},
      {"warm-up, 44.9 s", 4000, 44.9, Kind::Warmup, true, Fault::None, kAutoTooShort, Files::Removed,
       "stop_capture: auto-capture too short — discarding as notification"},
      {"automatic, 45.0 s, no loopback speech", 4000, 45.0, Kind::Automatic, false, Fault::None, kNoRemoteSpeech,
       Files::Removed, "stop_capture: auto-capture has no loopback speech — discarding"},
      {"automatic, 45.0 s, loopback speech", 4000, 45.0, Kind::Automatic, true, Fault::None, "", Files::Stored, ""},
      {"manual, 20 s, no loopback speech", 4000, 20.0, Kind::Manual, false, Fault::None, "", Files::Stored, ""},
      {"create_meeting fails", 4000, 50.0, Kind::Automatic, true, Fault::Create, kCreateFailed, Files::Kept,
       "stop_capture: create_meeting failed: Database error: injected — storing for recovery"},
      {"finish_meeting fails", 4000, 50.0, Kind::Manual, true, Fault::Finish, kFinishFailed, Files::Kept,
       "stop_capture: finish_meeting failed: Database error: injected — deleting stub row, storing for recovery"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path main = audio_dir() / fmt::format("meeting_{}.wav", ++n);
    write_recording(main, c.main_bytes, c.lb_speech);
    const fs::path marker = recording_files::marker_path(main);
    const std::uint64_t samples = static_cast<std::uint64_t>(c.secs * 16000.0 + 0.5);
    const std::string id = place_session(main, samples);
    if (c.kind != Kind::Manual) {
      write_file(marker, "{}");
      recorder.adopt(id, c.kind == Kind::Warmup);
    }
    if (c.fault == Fault::Create)
      exec("CREATE TRIGGER fault BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    if (c.fault == Fault::Finish)
      exec("CREATE TRIGGER fault BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    const std::int64_t before = rows();

    LogCapture logs;
    recorder::Stopped stopped;
    const recorder::Stored stored = stop_and_store(recorder, db(), stopped);
    EXPECT_EQ(stopped.automatic, c.kind != Kind::Manual);
    EXPECT_EQ(stopped.result.session_id, id);
    EXPECT_EQ(stopped.result.audio_path, main);
    EXPECT_EQ(stopped.result.duration_secs, samples / 16000.0);
    if (c.error.empty()) {
      EXPECT_EQ(stored.error, std::nullopt);
      ASSERT_TRUE(stored.meeting_id);
      EXPECT_EQ(rows(), before + 1);
      EXPECT_EQ(storage::get_meeting_detail(db(), *stored.meeting_id)->status, "captured");
    } else {
      EXPECT_EQ(stored.error, c.error);
      EXPECT_FALSE(stored.meeting_id);
      EXPECT_EQ(rows(), before);
    }
    // Only a row that could not be written waits for a later stop.
    EXPECT_EQ(stored.parked, c.files == Files::Kept);
    switch (c.files) {
      case Files::Stored:
        EXPECT_TRUE(fs::exists(main));
        EXPECT_FALSE(fs::exists(marker));
        break;
      case Files::Removed:
        for (const auto& p : {main, companion(main, "_mic.wav"), companion(main, "_lb.wav"), marker})
          EXPECT_FALSE(fs::exists(p)) << p;
        break;
      case Files::Kept:
        EXPECT_TRUE(fs::exists(main));
        EXPECT_EQ(fs::exists(marker), c.kind != Kind::Manual);
        EXPECT_EQ(parked(), 1u);
        EXPECT_FALSE(recorder.parked().lock()->back().meeting_id.has_value());
        break;
    }
    if (!c.log.empty()) {
      EXPECT_EQ(logs.find(c.log).size(), 1u) << c.log;
    }
    // Whatever happened, the session is gone and the automatic flags with it.
    EXPECT_FALSE(audio::is_capturing(recorder.session()));
    EXPECT_TRUE(flags_clear());

    exec("DROP TRIGGER IF EXISTS fault;");
    recorder.parked().lock()->clear();
  }
}

// A disk that fills under the whole data folder ends the recording early and may refuse
// the meeting row too: the row's failure is what the stop reports (the store's own text),
// and the result waits for recovery, which stores it once the store writes again.
TEST_F(RecorderStop, AfterAFullDiskTheRowsFailureComesFirst) {
  const std::string cause = "Audio I/O error: No space left on device (os error 28)";
  struct Case {
    std::string name;
    std::string trigger;  // empty: the store works
    std::string error;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"row written", "", "Recording stopped early: " + cause + ". The audio recorded until then was kept.", true},
      {"create_meeting refused", "BEFORE INSERT", kCreateFailed, false},
      {"finish_meeting refused", "BEFORE UPDATE", kFinishFailed, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path main = audio_dir() / fmt::format("full_{}.wav", ++n);
    write_recording(main, 4000, true);
    place_session(main, 3 * 16000);
    {
      auto guard = audio::lock_capture_session(recorder.session());
      guard.session->capture_result->value.emplace(std::unexpected(
          audio::CaptureFailure{records::AudioError(records::IoError::from_errno(ENOSPC)), 3 * 16000}));
    }
    if (!c.trigger.empty())
      exec("CREATE TRIGGER fault " + c.trigger + " ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    const std::int64_t before = rows();
    recorder::Stopped stopped;
    const recorder::Stored stored = stop_and_store(recorder, db(), stopped);
    EXPECT_EQ(stopped.result.failure, cause);
    EXPECT_EQ(stored.error, c.error);
    EXPECT_EQ(stored.meeting_id.has_value(), c.stored);
    EXPECT_EQ(rows(), before + (c.stored ? 1 : 0));
    EXPECT_EQ(parked(), c.stored ? 0u : 1u);
    EXPECT_TRUE(fs::exists(main));
    exec("DROP TRIGGER IF EXISTS fault;");
    if (!c.stored) {
      auto recovered = recorder.recover_parked(db(), "Meeting B");
      ASSERT_TRUE(recovered && *recovered);
      EXPECT_EQ((*recovered)->audio_path, main);
      EXPECT_EQ(rows(), before + 1);
    }
  }
}

// The stop answers whether meeting detection had started the stopped session, once: a
// warm-up counts, the user's own recording does not, and a session stopped through the
// slot itself is answered the same by release.
TEST_F(RecorderStop, ItSaysWhetherMeetingDetectionStartedTheSession) {
  mic_for(2000);
  ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, false));
  auto through_slot = audio::stop_capture_session(recorder.session());
  ASSERT_TRUE(through_slot);
  EXPECT_TRUE(recorder.automatic_running());
  EXPECT_TRUE(recorder.release(through_slot->session_id));
  EXPECT_FALSE(recorder.automatic_running());
  EXPECT_FALSE(recorder.release(through_slot->session_id));

  ASSERT_TRUE(recorder.start_manual(audio_dir(), manual_config("manual.wav")));
  auto manual = audio::stop_capture_session(recorder.session());
  ASSERT_TRUE(manual);
  EXPECT_FALSE(recorder.release(manual->session_id));

  ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, true));
  const std::string warm = session_id();
  ASSERT_TRUE(audio::stop_capture_session(recorder.session()));
  EXPECT_TRUE(recorder.release(warm));
  EXPECT_FALSE(recorder.warmup_running());

  // The stop itself.
  for (bool warmup : {false, true}) {
    SCOPED_TRACE(warmup ? "warm-up" : "automatic");
    ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, warmup));
    auto stopped = recorder.stop();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->automatic);
    EXPECT_TRUE(flags_clear());
  }
  ASSERT_TRUE(recorder.start_manual(audio_dir(), manual_config("manual.wav")));
  auto stopped = recorder.stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->automatic);
  EXPECT_EQ(recorder.stop().error().kind, records::AudioError::Kind::NoActiveSession);

  // An automatic recording stopped elsewhere: nothing runs, and its flags go at the next look.
  ASSERT_TRUE(recorder.start_automatic(automatic_config(), "Zoom", 7, false));
  ASSERT_TRUE(audio::stop_capture_session(recorder.session()));
  EXPECT_EQ(recorder.kind(), recorder::Kind::Nothing);
  EXPECT_FALSE(recorder.automatic_running());
}

}  // namespace
}  // namespace tw::test
