// The auto-detect event loop (one event at a time, to the channel's end), the background
// processing tasks and their failure handling, the resume after a manual capture, and a
// scripted run from the detector's decisions to a stored, processed meeting.
#include "auto_record/fixture.hpp"
#include "pipeline/flows.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/meetings.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tw::test {
namespace {

namespace ev = audio::detector_event;
using RecordingKind = recorder::Kind;

TEST(AutoDetectLoop, HandlesEventsOneAtATimeInOrderUntilTheChannelCloses) {
  AutoFixture f;
  f.mic_for(2000);
  auto [tx, rx] = common::unbounded_channel<audio::DetectorEvent>();
  LogCapture logs;
  // Both are queued before the loop runs: the second waits for the first to end.
  tx.send(ev::WarmupStarted{"Zoom", 7});
  tx.send(ev::MeetingStarted{"Zoom", 7});
  auto done = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    auto_record::auto_detect_event_loop(*f.h.app, std::move(rx), f.options);
  });
  ASSERT_TRUE(f.h.wait_for_event("auto-recording-started"));
  EXPECT_EQ(f.state().recorder.kind(), RecordingKind::Automatic);
  std::vector<std::string> order;
  for (const auto& e : logs.events())
    if (e.target == "tallywick_lib::pipeline::auto_detect") order.push_back(e.message);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "Auto-detect warmup capture started");
  EXPECT_EQ(order[1], "Auto-recording confirmed — promoting warmup capture");
  // Every sender gone: the loop ends.
  { auto gone = std::move(tx); }
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(AutoDetectLoop, StartedByTheHookItWaitsForADetectorThatIsSwitchedOnLater) {
  AutoFixture f;
  f.mic_for(2000);
  auto_record::start_auto_detect_event_loop(*f.h.app, std::move(*f.h.detector_events_rx), f.options);
  ASSERT_TRUE(f.state().auto_detect_thread);
  std::this_thread::sleep_for(50ms);  // nothing arrives while detection is off
  EXPECT_TRUE(f.h.events().empty());
  // A detector started later sends on a fresh clone of the state's sender.
  common::Sender<audio::DetectorEvent> clone = f.state().detector_events_tx;
  clone.send(ev::MeetingStarted{"Zoom", 7});
  EXPECT_TRUE(f.h.wait_for_event("auto-recording-started"));
}

TEST(AutoDetectProcessing, AFailedFlowStoresFailedAndSendsALastProgressEvent) {
  struct Row {
    bool cycled;
    bool status_refused;
    const char* log;
  };
  const std::vector<Row> rows = {
      {false, false, "Auto-detect: processing failed: Pipeline step failed: transcription — engine broke"},
      {true, false, "cycle_auto_capture: processing failed: Pipeline step failed: transcription — engine broke"},
      // The status cannot be stored: the event still goes out.
      {false, true, "Auto-detect: processing failed: Pipeline step failed: transcription — engine broke"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.log);
    AutoFixture f;
    f.fail_flow();
    auto id = storage::create_meeting(f.db(), "Zoom Meeting", "2025-01-01T10:00:00+00:00");
    ASSERT_TRUE(id);
    // A status the task must overwrite whatever it is.
    ASSERT_TRUE(storage::update_meeting_status(f.db(), *id, "transcription-failed", std::nullopt));
    if (r.status_refused)
      f.exec_sql("CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END;");
    LogCapture logs;
    if (r.cycled) auto_record::auto_process_cycled_meeting(*f.h.app, *id, f.options);
    else auto_record::auto_process_meeting(*f.h.app, *id, f.options);
    auto err = logs.find(log::Level::Error, r.log);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].field("meeting_id"), std::to_string(*id));
    const std::string message = "Processing failed: Pipeline step failed: transcription — engine broke";
    EXPECT_EQ(f.rows(fmt::format("SELECT status, error_msg FROM meetings WHERE id = {}", *id)),
              (std::vector<std::string>{r.status_refused ? "transcription-failed|NULL" : "failed|" + message}));
    auto progress = f.h.events("processing-progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].payload["step"], "transcribing");  // the flow's own report
    EXPECT_EQ(f.raw("processing-progress").back(),
              fmt::format(R"({{"meetingId":{},"step":"failed","stepNumber":0,"totalSteps":0,"message":"{}"}})", *id,
                          message));
  }
}

// Another program holds the store's write lock (a second connection's BEGIN EXCLUSIVE)
// while the run fails, for longer than the status is tried again: the last report is the
// run's failure, and the store's later try stores that failure once the lock goes, so the
// next start finds nothing to call interrupted.
TEST(AutoDetectProcessing, AFailureTheLockedStoreRefusesIsReportedAndStoredLater) {
  AutoFixture f;
  f.fail_flow();
  auto id = storage::create_meeting(f.db(), "Zoom Meeting", "2025-01-01T10:00:00+00:00");
  ASSERT_TRUE(id);
  ASSERT_TRUE(storage::begin_processing_run(f.db(), *id, storage::RunKind::Processing, "captured", std::nullopt));
  ASSERT_TRUE(storage::lock_connection(f.db())->execute_batch("PRAGMA busy_timeout=20"));
  f.db().set_status_retry({2, 1ms, 1ms, 1ms});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((f.h.data_dir() / "tallywick.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  LogCapture logs;
  auto_record::auto_process_meeting(*f.h.app, *id, f.options);
  const std::string message = "Processing failed: Pipeline step failed: transcription — engine broke";
  EXPECT_EQ(f.raw("processing-progress").back(),
            fmt::format(R"({{"meetingId":{},"step":"failed","stepNumber":0,"totalSteps":0,"message":"{}"}})", *id,
                        message));
  EXPECT_TRUE(logs.contains(log::Level::Error, "it is kept and stored once the store takes writes again"));
  ASSERT_TRUE(storage::kept_status(f.db(), *id));
  EXPECT_EQ(storage::kept_status(f.db(), *id)->status, "failed");

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  while (storage::kept_status(f.db(), *id)) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(storage::recover_stale_processing(f.db()));
  EXPECT_EQ(f.rows(fmt::format("SELECT status, error_msg FROM meetings WHERE id = {}", *id)),
            (std::vector<std::string>{"failed|" + message}));
}

TEST(AutoDetectProcessing, AMeetingAnotherRunOwnsKeepsItsStatus) {
  AutoFixture f;
  auto id = storage::create_meeting(f.db(), "Zoom Meeting", "2025-01-01T10:00:00+00:00");
  ASSERT_TRUE(id);
  ASSERT_TRUE(storage::update_meeting_status(f.db(), *id, "processing", std::nullopt));
  f.options.process_flow = [](core::AppState&, std::int64_t meeting, const core::ProgressCallback&)
      -> std::expected<records::MeetingDetail, records::PipelineError> {
    return std::unexpected(pipeline::meeting_busy_error(meeting));
  };
  auto_record::auto_process_meeting(*f.h.app, *id, f.options);
  EXPECT_EQ(f.rows(fmt::format("SELECT status FROM meetings WHERE id = {}", *id)),
            (std::vector<std::string>{"processing"}));
  EXPECT_TRUE(f.h.events("processing-progress").empty());
}

// --- resume after a manual capture ------------------------------------------------------------

TEST(AutoDetectResume, Cases) {
  struct Row {
    const char* name;
    std::optional<core::PendingAutoStart> pending;
    bool capturing;      // another capture runs at the call
    bool meeting_audio;  // the scan finds Slack with input evidence
    bool prompt_mode;
    bool starts;
    const char* log;  // "" = nothing logged
  };
  const core::PendingAutoStart zoom{"Zoom", 7};
  const std::vector<Row> rows = {
      {"nothing pending", std::nullopt, false, true, false, false, ""},
      {"another capture runs", zoom, true, true, false, false, "try_resume_auto_detect: capture already active, skipping"},
      {"no meeting audio", zoom, false, false, false, false,
       "try_resume_auto_detect: no meeting audio active — nothing to resume"},
      // The scanned application is recorded, whatever was pending.
      {"scan finds another app", zoom, false, true, false, true, "Auto-recording resumed after manual capture"},
      // Asking first holds for a meeting noted during the user's recording too.
      {"prompt mode asks first", zoom, false, true, true, false,
       "try_resume_auto_detect: meeting still active — prompting user before recording"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AutoFixture f;
    f.mic_for(2000);
    if (r.prompt_mode) f.set("auto_detect_action", "\"prompt\"");
    if (r.meeting_audio) f.meeting_audio(31, R"(C:\Users\Ann\AppData\Local\slack\slack.exe)");
    else f.no_meeting_audio();
    std::string manual;
    if (r.capturing) manual = f.start_manual();
    *f.state().pending_auto_start.lock() = r.pending;
    LogCapture logs;
    auto_record::try_resume_auto_detect(*f.h.app, f.state());
    EXPECT_FALSE(f.state().pending_auto_start.lock()->has_value());  // consumed every time
    std::vector<std::string> mine;
    for (const auto& e : logs.events())
      if (e.target == "tallywick_lib::pipeline::auto_detect") mine.push_back(e.message);
    if (*r.log) {
      EXPECT_NE(std::find(mine.begin(), mine.end(), r.log), mine.end()) << r.log;
    } else {
      EXPECT_TRUE(mine.empty());
    }
    if (r.capturing) {
      EXPECT_EQ(f.session_id(), manual);
    }
    if (!r.starts) {
      EXPECT_EQ(f.capturing(), r.capturing);
      if (r.prompt_mode) {
        auto prompts = f.h.events("auto-recording-prompt");
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].payload["appName"], "Slack");
        EXPECT_EQ(f.state().pending_auto_prompt.lock()->value().pid, 31u);
        EXPECT_EQ(f.files(), std::set<std::string>{});
        EXPECT_TRUE(f.usage().empty());
      }
      EXPECT_EQ(f.h.events().size(), r.prompt_mode ? 1u : 0u);
      continue;
    }
    EXPECT_EQ(f.state().recorder.kind(), RecordingKind::Automatic);
    auto started = f.h.events("auto-recording-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].payload["appName"], "Slack");
    EXPECT_EQ(started[0].payload["pid"], 31);
    EXPECT_EQ(f.h.events("auto-recording-prompt").size(), 0u);
    EXPECT_TRUE(fs::exists(recording_files::marker_path(f.recording())));
    EXPECT_EQ(f.usage(), (std::vector<std::string>{"auto_detect_triggered|Slack (resumed)"}));
    // A second call finds nothing pending.
    logs.clear();
    auto_record::try_resume_auto_detect(*f.h.app, f.state());
    EXPECT_TRUE(logs.find("try_resume_auto_detect").empty());
  }
}

TEST(AutoDetectResume, AMeetingNotedDuringAManualRecordingIsRecordedAfterIt) {
  AutoFixture f;
  f.mic_for(2000);
  f.meeting_audio(7, "/opt/zoom/Zoom.exe");
  f.start_manual();
  f.send(ev::MeetingStarted{"Zoom", 7});
  EXPECT_EQ(*f.state().pending_auto_start.lock(), (core::PendingAutoStart{"Zoom", 7}));
  // Detection switched off meanwhile does not matter.
  ASSERT_TRUE(audio::stop_capture_session(f.state().recorder.session()));
  f.mic_for(2000);
  auto_record::try_resume_auto_detect(*f.h.app, f.state());
  EXPECT_EQ(f.state().recorder.kind(), RecordingKind::Automatic);
  // It ends like any automatic recording.
  f.wait_recorded();
  f.send(ev::MeetingEnded{"Zoom"});
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.h.events("auto-recording-discarded").size(), 1u);
}

// --- a scripted run ---------------------------------------------------------------------------

// The detector's loop on a simulated clock over a scripted world sends its decisions
// through the application state's channel to the real event loop, which records on the
// fake backend, stores the meeting and hands it to the (fake) processing flow.
TEST(AutoDetectLoop, ScriptedMeetingFromDetectionToAProcessedCapturedMeeting) {
  AutoFixture f;
  f.mic_for(60000);
  auto_record::start_auto_detect_event_loop(*f.h.app, std::move(*f.h.detector_events_rx), f.options);

  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const Clock::time_point t0 = now;
  std::atomic<bool> playing{true};
  audio::DetectorScan scan;
  scan.scan = [&](bool) -> std::optional<audio::MeetingCandidate> {
    if (!playing) return std::nullopt;
    return audio::MeetingCandidate{"Zoom", "s1", 7, platform::audio::EndpointRole::Console, true};
  };
  scan.tracked_state = [&](std::uint32_t, platform::audio::EndpointRole) {
    return playing ? audio::TrackedPidState::Active : audio::TrackedPidState::Missing;
  };
  audio::MeetingDetectorLoop detector(scan, f.state().detector_events_tx, [&] { return now; });
  auto run_until = [&](std::chrono::seconds t) {
    while (now - t0 < t) now += detector.turn();
  };
  run_until(40s);  // confirmed at 35 s (after an early warm-up)
  ASSERT_TRUE(f.h.wait_for_event("auto-recording-started"));
  f.wait_recorded();  // the meeting's minute of audio
  playing = false;
  run_until(40s + 50s);  // gone for 45 s
  auto stopped = f.h.wait_for_event("auto-recording-stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->payload["meetingId"].is_null());
  stopped = f.h.wait_for_event("auto-recording-stopped");
  ASSERT_TRUE(stopped);
  const std::int64_t id = stopped->payload["meetingId"];
  EXPECT_EQ(f.rows(fmt::format("SELECT title, status FROM meetings WHERE id = {}", id)),
            (std::vector<std::string>{"Zoom Meeting|captured"}));
  ASSERT_TRUE(f.wait_processed(1));
  EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{id}));
}

}  // namespace
}  // namespace tw::test
