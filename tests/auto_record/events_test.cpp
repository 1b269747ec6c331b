// The automatic recording's answer to each detector event in each recording state, its
// payloads, log lines and usage events; the end and cycle thresholds; parking on store
// failures; and the ownership of the running session (a recording the detector did not
// start is never promoted, cycled, stopped or deleted by it).
#include "auto_record/fixture.hpp"
#include "auto_record/detail/finish.hpp"
#include "common/run_stop.hpp"
#include "core/blocking.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/meetings.hpp"
#include "support/log_capture.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

namespace tw::test {
namespace {

using RecordingKind = recorder::Kind;
namespace ev = audio::detector_event;

const ev::WarmupStarted kWarmup{"Zoom", 7};
const ev::WarmupCancelled kCancelled{"Zoom"};
const ev::MeetingStarted kStarted{"Zoom", 7};
const ev::MeetingEnded kEnded{"Zoom"};

const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

std::optional<core::PendingAutoStart> pending_start(AutoFixture& f) { return *f.state().pending_auto_start.lock(); }

enum class Rec { Nothing, Manual, Warmup, Automatic };

void set_up(AutoFixture& f, Rec s) {
  f.mic_for(2000);
  switch (s) {
    case Rec::Nothing: break;
    case Rec::Manual: f.start_manual(); break;
    case Rec::Warmup: f.send(kWarmup); break;
    case Rec::Automatic: f.send(kStarted); break;
  }
}

TEST(AutoDetectEvents, StateByEventTable) {
  struct Row {
    Rec setup;
    audio::DetectorEvent event;
    RecordingKind after;
    bool same_session;                 // the session that ran before still runs
    std::vector<std::string> events;   // front-end events sent
    std::string log;                   // a log line of the handling ("" = none)
    std::optional<core::PendingAutoStart> pending;
  };
  const core::PendingAutoStart zoom{"Zoom", 7};
  const std::vector<Row> rows = {
      {Rec::Nothing, kWarmup, RecordingKind::Warmup, false, {}, "Auto-detect warmup capture started", {}},
      {Rec::Nothing, kCancelled, RecordingKind::Nothing, false, {}, "", {}},
      {Rec::Nothing, kStarted, RecordingKind::Automatic, false, {"auto-recording-started"}, "Auto-recording started", {}},
      {Rec::Nothing, kEnded, RecordingKind::Nothing, false, {}, "Auto-detect: meeting ended but not recording, skipping", {}},

      {Rec::Manual, kWarmup, RecordingKind::Manual, true, {},
       "Auto-detect: warmup started but manual recording active — saving as pending", zoom},
      {Rec::Manual, kCancelled, RecordingKind::Manual, true, {}, "", {}},
      {Rec::Manual, kStarted, RecordingKind::Manual, true, {},
       "Auto-detect: meeting started but manual recording active — saving as pending", zoom},
      // The meeting's end stops the user's recording too, and stores it as the user's
      // stop would: two seconds are the user's, never a false alarm.
      {Rec::Manual, kEnded, RecordingKind::Nothing, false, {"auto-recording-stopped", "auto-recording-stopped"},
       "Manual recording stopped at the meeting's end and saved", {}},

      {Rec::Warmup, kWarmup, RecordingKind::Warmup, true, {}, "", {}},
      {Rec::Warmup, kCancelled, RecordingKind::Nothing, false, {}, "Cancelled provisional auto-detect capture", {}},
      {Rec::Warmup, kStarted, RecordingKind::Automatic, true, {"auto-recording-started"},
       "Auto-recording confirmed — promoting warmup capture", {}},
      {Rec::Warmup, kEnded, RecordingKind::Nothing, false, {}, "Cancelled provisional auto-detect capture", {}},

      {Rec::Automatic, kWarmup, RecordingKind::Automatic, true, {}, "", {}},
      {Rec::Automatic, kCancelled, RecordingKind::Automatic, true, {}, "", {}},
      {Rec::Automatic, kStarted, RecordingKind::Automatic, false, {"auto-recording-stopped", "auto-recording-started"},
       "Auto-detect: new meeting started during auto-recording — cycling capture", {}},
      {Rec::Automatic, kEnded, RecordingKind::Nothing, false, {"auto-recording-discarded"},
       "Auto-detect: skipping short capture (2s < 45s minimum)", {}},
  };
  const char* setups[] = {"nothing", "manual", "warm-up", "automatic"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(fmt::format("row {}: {} recording, event #{}", i, setups[static_cast<int>(r.setup)], r.event.index()));
    AutoFixture f;
    set_up(f, r.setup);
    if (f.capturing()) f.wait_recorded();
    const std::string before = f.session_id();
    // Slots the event may clear.
    *f.state().pending_auto_start.lock() = core::PendingAutoStart{"Old", 1};
    f.h.clear_events();
    LogCapture logs;
    f.send(r.event);

    EXPECT_EQ(f.state().recorder.kind(), r.after);
    if (r.same_session) {
      EXPECT_EQ(f.session_id(), before);
    } else if (!before.empty()) {
      EXPECT_NE(f.session_id(), before);
    }
    EXPECT_EQ(f.names(), r.events);
    if (!r.log.empty()) {
      EXPECT_TRUE(logs.contains(r.log)) << r.log;
    }
    if (r.log.empty() && r.event.index() == 0) {
      // An ignored warm-up logs nothing at all.
      for (const auto& e : logs.events()) EXPECT_NE(e.target, "tallywick_lib::pipeline::auto_detect") << e.message;
    }
    // A warm-up or meeting start during another recording keeps the old pending start.
    const bool keeps = r.event.index() % 2 == 0 && r.setup != Rec::Manual;
    EXPECT_EQ(pending_start(f), keeps ? std::optional(core::PendingAutoStart{"Old", 1}) : r.pending);
    // The flags describe the recording.
    EXPECT_EQ(f.state().recorder.warmup_running(), r.after == RecordingKind::Warmup);
    EXPECT_EQ(f.state().recorder.automatic_running(), r.after == RecordingKind::Automatic);
  }
}

TEST(AutoDetectEvents, AutoStartPayloadAndUsageEvent) {
  AutoFixture f;
  f.mic_for(2000);
  f.send(kStarted);
  auto info = audio::current_capture_info(f.state().recorder.session());
  ASSERT_TRUE(info);
  auto started = f.h.events("auto-recording-started");
  ASSERT_EQ(started.size(), 1u);
  const auto& p = started[0].payload;
  EXPECT_TRUE(f.raw("auto-recording-started")[0].starts_with(R"({"appName":"Zoom","pid":7,"sessionId":")"));
  EXPECT_EQ(p["sessionId"], info->session_id);
  const std::string at = p["startedAt"];
  EXPECT_TRUE(std::regex_match(at, kRfc3339)) << at;
  EXPECT_EQ(at.substr(0, 19), records::format_rfc3339(info->started_at).substr(0, 19));
  EXPECT_EQ(f.usage(), (std::vector<std::string>{"auto_detect_triggered|Zoom"}));
}

// (In prompt mode no warm-up runs at all: prompt_test.cpp.)
TEST(AutoDetectEvents, PromotionKeepsTheWarmupSessionAlsoWithUnreadableSettings) {
  AutoFixture f;
  f.mic_for(2000);
  f.send(kWarmup);
  auto warm = audio::current_capture_info(f.state().recorder.session());
  ASSERT_TRUE(warm);
  EXPECT_TRUE(f.h.events().empty());  // a warm-up is silent
  EXPECT_TRUE(f.usage().empty());
  const fs::path rec = f.recording();
  EXPECT_TRUE(fs::exists(recording_files::marker_path(rec)));

  // Settings that cannot be read promote it, without a warning.
  f.exec_sql("ALTER TABLE settings RENAME TO settings_gone;");
  LogCapture logs;
  f.send(kStarted);
  EXPECT_FALSE(logs.contains(log::Level::Warn, "failed to load settings"));
  auto started = f.h.events("auto-recording-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["sessionId"], warm->session_id);
  EXPECT_EQ(std::string(started[0].payload["startedAt"]).substr(0, 19),
            records::format_rfc3339(warm->started_at).substr(0, 19));
  // The seconds since the warm-up's start on the program's clock, for a page whose own
  // clock differs.
  const double since_warmup = std::chrono::duration<double>(records::utc_now() - warm->started_at).count();
  ASSERT_TRUE(started[0].payload["elapsedSecs"].is_number());
  EXPECT_LE(started[0].payload["elapsedSecs"].get<double>(), since_warmup);
  EXPECT_GE(started[0].payload["elapsedSecs"].get<double>(), 0.0);
  EXPECT_EQ(f.h.events("auto-recording-prompt").size(), 0u);
  f.exec_sql("ALTER TABLE settings_gone RENAME TO settings;");
  EXPECT_EQ(f.recording(), rec);

  // The promotion is the moment the meeting counts as triggered.
  AutoFixture g;
  g.mic_for(2000);
  g.send(kWarmup);
  EXPECT_TRUE(g.usage().empty());
  g.send(kStarted);
  EXPECT_EQ(g.usage(), (std::vector<std::string>{"auto_detect_triggered|Zoom"}));
}

TEST(AutoDetectEvents, PromptModeAnnouncesWithAFreshIdAndRecordsNothing) {
  AutoFixture f;
  f.set("auto_detect_action", "\"prompt\"");
  LogCapture logs;
  f.send(kStarted);
  f.send(ev::MeetingStarted{"Slack", 9});
  EXPECT_FALSE(f.capturing());
  auto prompts = f.h.events("auto-recording-prompt");
  ASSERT_EQ(prompts.size(), 2u);
  for (const auto& p : prompts) {
    auto keys = std::vector<std::string>{};
    for (auto it = p.payload.begin(); it != p.payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(f.raw("auto-recording-prompt")[0].starts_with(R"({"promptId":")"));
    EXPECT_TRUE(std::regex_match(std::string(p.payload["promptId"]),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(std::string(p.payload["detectedAt"]), kRfc3339));
  }
  EXPECT_NE(prompts[0].payload["promptId"], prompts[1].payload["promptId"]);
  EXPECT_EQ(prompts[1].payload["appName"], "Slack");
  auto stored = *f.state().pending_auto_prompt.lock();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->prompt_id, prompts[1].payload["promptId"]);
  EXPECT_EQ(stored->app, "Slack");
  EXPECT_EQ(stored->pid, 9u);
  auto ev = logs.find(log::Level::Info, "Auto-detect: meeting detected — prompting user before recording");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].field("prompt_id"), stored->prompt_id);
  EXPECT_TRUE(f.usage().empty());

  // A cancelled warm-up leaves the prompt; the meeting's end clears it.
  f.send(kCancelled);
  EXPECT_TRUE(f.state().pending_auto_prompt.lock()->has_value());
  f.send(kEnded);
  EXPECT_FALSE(f.state().pending_auto_prompt.lock()->has_value());
}

TEST(AutoDetectEvents, UnreadableSettingsAtTheStartFallBackAndThenFailTheBuild) {
  AutoFixture f;
  f.exec_sql("DROP TABLE settings;");
  LogCapture logs;
  f.send(kStarted);
  auto warn = logs.find(log::Level::Warn, "Auto-detect: failed to load settings, defaulting to auto-start");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].field("error")->starts_with("Database error: "));
  // Auto-start was chosen; the configuration reads the settings again and fails.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Auto-detect: failed to build capture config: Database error: "));
  EXPECT_FALSE(f.capturing());
  EXPECT_TRUE(f.h.events().empty());
  EXPECT_FALSE(f.state().recorder.automatic_running());
}

// --- the end of a meeting ----------------------------------------------------------------

// A stopped recording prepared on disk: the main file of `size` bytes (none when 0), the
// other side's companion loud or silent, and the marker.
records::CaptureResult prepared(AutoFixture& f, std::uintmax_t size, double secs, bool loud_other_side = true) {
  fs::create_directories(f.audio_dir());
  const fs::path rec = f.audio_dir() / "meeting_1700000000000.wav";
  if (size) {
    { std::ofstream out(rec, std::ios::binary); }
    fs::resize_file(rec, size);
  }
  write_wav16(f.audio_dir() / "meeting_1700000000000_mic.wav", std::vector<int16_t>(16000 * 4, 2000));
  write_wav16(f.audio_dir() / "meeting_1700000000000_lb.wav", std::vector<int16_t>(16000 * 4, loud_other_side ? 2000 : 3));
  recording_files::write_marker(rec, "Zoom", 7);
  records::CaptureResult r;
  r.session_id = "s";
  r.audio_path = rec;
  r.duration_secs = secs;
  r.started_at = records::UtcTime{std::chrono::seconds(1700000000)};
  r.ended_at = records::UtcTime{std::chrono::seconds(1700003600)};
  return r;
}

const std::set<std::string> kAllFiles = {"meeting_1700000000000.wav", "meeting_1700000000000_mic.wav",
                                         "meeting_1700000000000_lb.wav", "meeting_1700000000000.wav.autodetect"};

TEST(AutoDetectEnd, ThresholdsOfTheMeetingEnd) {
  struct Row {
    const char* name;
    std::uintmax_t size;
    double secs;
    bool loud;
    std::vector<std::string> payloads;  // of the events, as sent, in order
    bool stored;
  };
  const std::string stopped = R"(auto-recording-stopped {"appName":"Zoom","meetingId":null})";
  const std::vector<Row> rows = {
      // Too small to hold a recording: nothing of it stays.
      {"no file", 0, 50.0, true, {stopped}, false},
      {"999 bytes", 999, 50.0, true, {stopped}, false},
      // 1000 bytes pass the size check; the length decides.
      {"1000 bytes, short", 1000, 44.999, true,
       {R"(auto-recording-discarded {"appName":"Zoom","durationSecs":44.999,"reason":"Too short — likely a notification sound, not a meeting"})"},
       false},
      {"1000 bytes, 45.0 s", 1000, 45.0, true, {stopped}, true},
      {"45.0 s, silent other side", 5000, 45.0, false,
       {R"(auto-recording-discarded {"appName":"Zoom","durationSecs":45.0,"reason":"No sustained speech in system audio — likely a notification or device event"})"},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AutoFixture f;
    auto result = prepared(f, r.size, r.secs, r.loud);
    LogCapture logs;
    auto_record::detail::finish_ended_recording(*f.h.app, f.state(), "Zoom", result, f.options);
    std::vector<std::string> sent;
    for (auto* name : {"auto-recording-stopped", "auto-recording-discarded"})
      for (const auto& p : f.raw(name)) sent.push_back(std::string(name) + " " + p);
    auto meetings = f.rows("SELECT id, title, status, started_at, ended_at, duration_sec, audio_path FROM meetings");
    if (!r.stored) {
      EXPECT_EQ(sent, r.payloads);
      EXPECT_TRUE(meetings.empty());
      EXPECT_TRUE(f.files().empty()) << *f.files().begin();
      EXPECT_TRUE(f.processed().empty());
      continue;
    }
    ASSERT_EQ(meetings.size(), 1u);
    const std::string id = meetings[0].substr(0, meetings[0].find('|'));
    EXPECT_EQ(meetings[0], id + "|Zoom Meeting|captured|2023-11-14T22:13:20+00:00|2023-11-14T23:13:20+00:00|45|" +
                               result.audio_path.string());
    // Two stops: before storing, then with the meeting.
    EXPECT_EQ(sent, (std::vector<std::string>{stopped, R"(auto-recording-stopped {"appName":"Zoom","meetingId":)" + id + "}"}));
    auto files = kAllFiles;
    files.erase("meeting_1700000000000.wav.autodetect");
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.usage(), (std::vector<std::string>{"meeting_recorded|meeting_id=" + id}));
    EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-recording stopped and meeting saved"));
    ASSERT_TRUE(f.wait_processed(1));
    EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{std::stoll(id)}));
    // The flow's progress goes to the front end.
    auto progress = f.h.wait_for_event("processing-progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->payload["meetingId"], std::stoll(id));
  }
}

// The user cancels the processing of a stored automatic recording: a task still waiting
// for a blocking worker begins nothing, one under way ends as its flow sees the stop; each
// reports "cancelled" last and the meeting keeps the status it had.
TEST(AutoDetectEnd, ACancelReachesTheProcessingTaskWaitingOrUnderWay) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting for a worker" : "under way");
    AutoFixture f;
    std::promise<void> free_pool;
    std::shared_future<void> freed = free_pool.get_future().share();
    struct Free {
      std::promise<void>& p;
      bool done = false;
      void now() {
        if (!done) p.set_value();
        done = true;
      }
      ~Free() { now(); }
    } free{free_pool};
    if (waiting) {
      // Every worker of the blocking pool (eight) is taken.
      std::atomic<int> busy{0};
      for (int i = 0; i < 8; ++i) core::spawn_blocking(*f.h.app, [freed, &busy] { ++busy; freed.wait(); });
      while (busy < 8) std::this_thread::sleep_for(1ms);
    } else {
      f.options.process_flow = [](core::AppState&, std::int64_t id, const core::ProgressCallback& progress)
          -> std::expected<records::MeetingDetail, records::PipelineError> {
        progress(records::ProcessingProgress{id, "transcribing", 1, 5, "fake"});
        while (!common::stop_requested()) std::this_thread::sleep_for(1ms);
        return std::unexpected(records::PipelineError::run_cancelled());
      };
    }
    auto_record::detail::finish_ended_recording(*f.h.app, f.state(), "Zoom", prepared(f, 5000, 60.0), f.options);
    auto meetings = f.rows("SELECT id FROM meetings");
    ASSERT_EQ(meetings.size(), 1u);
    const std::int64_t id = std::stoll(meetings[0]);
    if (!waiting) ASSERT_TRUE(f.h.wait_for_event("processing-progress"));

    EXPECT_EQ(f.h.ok("cancel_processing", {{"meetingId", id}}), 1);
    free.now();
    auto last = f.h.wait_for_event("processing-progress");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, nlohmann::json::parse(fmt::format(
                                 R"({{"meetingId":{},"step":"cancelled","stepNumber":0,"totalSteps":0,"message":"Processing was cancelled."}})",
                                 id)));
    EXPECT_EQ(f.processed(), std::vector<std::int64_t>{});
    EXPECT_EQ(f.rows(fmt::format("SELECT status FROM meetings WHERE id = {}", id)), (std::vector<std::string>{"captured"}));
    EXPECT_EQ(f.h.ok("cancel_processing", {{"meetingId", id}}), 0);
  }
}

TEST(AutoDetectEnd, ThresholdsOfTheCycle) {
  struct Row {
    const char* name;
    std::uintmax_t size;
    double secs;
    bool loud;
    bool stored;
  };
  const std::vector<Row> rows = {
      // The cycle wants more than 1000 bytes; a recording that small leaves nothing.
      {"1000 bytes", 1000, 50.0, true, false},
      {"1001 bytes", 1001, 45.0, true, true},
      {"short", 5000, 44.999, true, false},
      {"silent other side", 5000, 50.0, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AutoFixture f;
    auto result = prepared(f, r.size, r.secs, r.loud);
    auto_record::detail::finish_cycled_recording(*f.h.app, f.state(), "Microsoft Teams", result, f.options);
    auto raw = f.raw("auto-recording-stopped");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0], R"({"appName":"Microsoft Teams","meetingId":null,"cycled":true})");
    EXPECT_TRUE(f.raw("auto-recording-discarded").empty());
    if (!r.stored) {
      EXPECT_EQ(raw.size(), 1u);
      EXPECT_TRUE(f.files().empty()) << *f.files().begin();
      EXPECT_TRUE(f.rows("SELECT id FROM meetings").empty());
      continue;
    }
    auto meetings = f.rows("SELECT id, title, status FROM meetings");
    ASSERT_EQ(meetings.size(), 1u);
    const std::string id = meetings[0].substr(0, meetings[0].find('|'));
    // The old meeting carries the new meeting's app.
    EXPECT_EQ(meetings[0], id + "|Microsoft Teams Meeting|captured");
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[1], R"({"appName":"Microsoft Teams","meetingId":)" + id + R"(,"cycled":true})");
    EXPECT_FALSE(f.files().contains("meeting_1700000000000.wav.autodetect"));
    EXPECT_EQ(f.usage(), (std::vector<std::string>{"meeting_recorded|meeting_id=" + id + " (cycled)"}));
    ASSERT_TRUE(f.wait_processed(1));
    EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{std::stoll(id)}));
  }
}

TEST(AutoDetectEnd, ARecordedMeetingIsStoppedStoredAndProcessed) {
  AutoFixture f;
  f.mic_for(50000);
  f.send(kStarted);
  f.wait_recorded();
  const fs::path rec = f.recording();
  f.h.clear_events();
  f.send(kEnded);
  EXPECT_FALSE(f.capturing());
  EXPECT_FALSE(f.state().recorder.automatic_running());
  EXPECT_EQ(f.names(), (std::vector<std::string>{"auto-recording-stopped", "auto-recording-stopped"}));
  auto meetings = f.rows("SELECT id, title, status, audio_path FROM meetings");
  ASSERT_EQ(meetings.size(), 1u);
  const std::string id = meetings[0].substr(0, meetings[0].find('|'));
  EXPECT_EQ(meetings[0], id + "|Zoom Meeting|captured|" + rec.string());
  EXPECT_FALSE(fs::exists(recording_files::marker_path(rec)));
  ASSERT_TRUE(f.wait_processed(1));
  EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{std::stoll(id)}));
}

TEST(AutoDetectEnd, TheMeetingsEndStopsAndStoresAManualRecording) {
  AutoFixture f;
  f.mic_for(50000);
  f.start_manual("mine.wav");
  f.wait_recorded();
  f.h.clear_events();
  LogCapture logs;
  f.send(kEnded);
  EXPECT_FALSE(f.capturing());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-detect: meeting ended during a manual recording — stopping it"));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"auto-recording-stopped", "auto-recording-stopped"}));
  const fs::path rec = f.audio_dir() / "mine.wav";
  auto meetings = f.rows("SELECT id, title, status, audio_path FROM meetings");
  ASSERT_EQ(meetings.size(), 1u);
  const std::string id = meetings[0].substr(0, meetings[0].find('|'));
  EXPECT_EQ(meetings[0], id + "|Zoom Meeting|captured|" + rec.string());
  ASSERT_TRUE(f.wait_processed(1));
  EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{std::stoll(id)}));
  // The user's stop later finds the recording already handled.
  EXPECT_EQ(f.h.err("stop_capture"), "already_stopped");
}

// What the user started is never judged a false alarm: a manual recording far below the
// automatic minimum is stored by the stop's rules, and when the store refuses its row the
// page is told so and the result waits for recovery.
TEST(AutoDetectEnd, AShortManualRecordingStoppedByTheMeetingsEndIsKept) {
  struct Case {
    std::string name;
    bool store_refuses;
  };
  for (const auto& c : std::vector<Case>{{"stored", false}, {"store refuses the row", true}}) {
    SCOPED_TRACE(c.name);
    AutoFixture f;
    f.mic_for(23000);
    f.start_manual("short.wav");
    f.wait_recorded();
    if (c.store_refuses)
      f.exec_sql("CREATE TRIGGER fault BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    f.h.clear_events();
    f.send(kEnded);
    EXPECT_FALSE(f.capturing());
    const fs::path rec = f.audio_dir() / "short.wav";
    EXPECT_TRUE(fs::exists(rec));
    auto stopped = f.raw("auto-recording-stopped");
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0], R"({"appName":"Zoom","meetingId":null})");
    EXPECT_TRUE(f.raw("auto-recording-discarded").empty());
    if (c.store_refuses) {
      EXPECT_EQ(stopped[1], R"({"appName":"Zoom","meetingId":null,"error":"Recording saved to disk but database write )"
                            R"(failed: Database error: injected. Restart the app to recover the meeting."})");
      EXPECT_EQ(f.state().recorder.parked().lock()->size(), 1u);
      f.exec_sql("DROP TRIGGER fault;");
      // The user's stop then stores it.
      EXPECT_EQ(f.h.ok("stop_capture")["audioPath"], rec.string());
    } else {
      auto meetings = f.rows("SELECT id, title, status, audio_path, duration_sec FROM meetings");
      ASSERT_EQ(meetings.size(), 1u);
      const std::string id = meetings[0].substr(0, meetings[0].find('|'));
      EXPECT_EQ(meetings[0], id + "|Zoom Meeting|captured|" + rec.string() + "|23");
      EXPECT_EQ(stopped[1], R"({"appName":"Zoom","meetingId":)" + id + "}");
      ASSERT_TRUE(f.wait_processed(1));
      EXPECT_EQ(f.h.err("stop_capture"), "already_stopped");
    }
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM meetings"), std::vector<std::string>{"1"});
  }
}

TEST(AutoDetectWarmup, SwitchingDetectionOffEndsTheWarmupAndRemovesItsFiles) {
  // The command, and the application's quit (the seam calls the same operation).
  for (bool by_command : {true, false}) {
    SCOPED_TRACE(by_command ? "toggle_auto_detect" : "quit");
    AutoFixture f;
    f.mic_for(3000);
    f.send(kWarmup);
    ASSERT_FALSE(f.recording().empty());
    f.wait_recorded();
    ASSERT_FALSE(f.files().empty());
    if (by_command) {
      EXPECT_EQ(f.h.ok("toggle_auto_detect", {{"enabled", false}}), false);
    } else {
      auto_record::stop_meeting_detection(f.state());
    }
    EXPECT_FALSE(f.capturing());
    EXPECT_FALSE(f.state().recorder.warmup_running());
    EXPECT_EQ(f.files(), std::set<std::string>{});
    EXPECT_TRUE(f.names().empty());
  }
}

TEST(AutoDetectEnd, ACycleStoresTheOldRecordingAndStartsANewOne) {
  AutoFixture f;
  f.mic_for(50000);
  f.send(kStarted);
  f.wait_recorded();
  const fs::path old = f.recording();
  const std::string old_session = f.session_id();
  f.h.clear_events();
  LogCapture logs;
  f.send(ev::MeetingStarted{"Microsoft Teams", 9});
  ASSERT_TRUE(f.capturing());
  EXPECT_NE(f.session_id(), old_session);
  EXPECT_EQ(f.state().recorder.kind(), RecordingKind::Automatic);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"auto-recording-stopped", "auto-recording-stopped",
                                                 "auto-recording-started"}));
  auto started = f.h.events("auto-recording-started");
  EXPECT_EQ(started.back().payload["appName"], "Microsoft Teams");
  EXPECT_EQ(started.back().payload["pid"], 9);
  EXPECT_EQ(started.back().payload["sessionId"], f.session_id());
  EXPECT_EQ(f.usage().back(), "auto_detect_triggered|Microsoft Teams (cycled)");
  EXPECT_TRUE(logs.contains(log::Level::Info, "cycle_auto_capture: new auto-recording started"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(f.rows("SELECT title FROM meetings"), (std::vector<std::string>{"Microsoft Teams Meeting"}));
  EXPECT_TRUE(f.wait_processed(1));
}

TEST(AutoDetectEnd, StoreFailuresParkTheResultAndKeepTheFiles) {
  struct Row {
    const char* name;
    const char* trigger;
    const char* log;
    bool cycle;
  };
  const std::vector<Row> rows = {
      {"create", "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "Auto-detect: failed to create meeting record: Database error: disk full — audio file preserved", false},
      {"finish", "CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "Auto-detect: failed to finish meeting: Database error: disk full — deleting stub row, storing for recovery",
       false},
      {"cycle create", "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "cycle_auto_capture: create_meeting failed: Database error: disk full — audio preserved", true},
      {"cycle finish", "CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
       "cycle_auto_capture: finish_meeting failed: Database error: disk full", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AutoFixture f;
    f.mic_for(50000);
    f.send(kStarted);
    f.wait_recorded();
    const fs::path rec = f.recording();
    f.exec_sql(r.trigger);
    f.h.clear_events();
    LogCapture logs;
    if (r.cycle) f.send(ev::MeetingStarted{"Slack", 3});
    else f.send(kEnded);
    EXPECT_TRUE(logs.contains(log::Level::Error, r.log)) << r.log;
    EXPECT_TRUE(f.rows("SELECT id FROM meetings").empty());
    {
      auto parked = f.state().recorder.parked().lock();
      ASSERT_EQ(parked->size(), 1u);
      EXPECT_EQ(parked->back().audio_path, rec);
    }
    EXPECT_EQ(f.h.events("auto-recording-stopped").size(), 1u);
    EXPECT_EQ(f.capturing(), r.cycle);  // a cycle still starts its new recording
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(f.processed().empty());
  }
}

// --- whose recording it is ------------------------------------------------------------------

TEST(AutoDetectOwnership, FlagsNeverOutliveTheirSession) {
  {
    // The warm-up's session went away (stopped elsewhere); a manual recording follows.
    AutoFixture f;
    f.mic_for(2000);
    f.send(kWarmup);
    ASSERT_TRUE(audio::stop_capture_session(f.state().recorder.session()));
    EXPECT_TRUE(f.state().recorder.warmup_running());
    const std::string manual = f.start_manual();
    f.send(kStarted);  // no promotion of the user's recording
    EXPECT_EQ(f.session_id(), manual);
    EXPECT_EQ(pending_start(f), (core::PendingAutoStart{"Zoom", 7}));
    EXPECT_FALSE(f.state().recorder.warmup_running());
    EXPECT_FALSE(f.state().recorder.automatic_running());
    EXPECT_TRUE(f.h.events().empty());
  }
  {
    // The automatic recording was stopped by hand; the user records again.
    AutoFixture f;
    f.mic_for(2000);
    f.send(kStarted);
    ASSERT_TRUE(audio::stop_capture_session(f.state().recorder.session()));
    f.mic_for(2000);
    const std::string manual = f.start_manual();
    f.h.clear_events();
    f.send(ev::MeetingStarted{"Slack", 3});  // would have cycled
    EXPECT_EQ(f.session_id(), manual);
    EXPECT_TRUE(f.h.events().empty());
    EXPECT_FALSE(f.state().recorder.automatic_running());
    // The user's recording is whole when the user stops it.
    f.wait_recorded();
    auto result = audio::stop_capture_session(f.state().recorder.session());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audio_path, f.audio_dir() / "manual.wav");
    EXPECT_GT(result->duration_secs, 1.9);
    EXPECT_TRUE(fs::exists(f.audio_dir() / "manual.wav"));
  }
}

// The detector's cancel of a warm-up the user has taken over meanwhile leaves the user's
// recording running with its file.
TEST(AutoDetectOwnership, TheDetectorsCancelNeverStopsTheRecordingTheUserPromoted) {
  AutoFixture f;
  f.mic_for(2000);
  f.send(kWarmup);
  const fs::path rec = f.recording();
  auto promoted = f.state().recorder.promote_to_manual();
  ASSERT_TRUE(promoted);
  f.send(kCancelled);
  EXPECT_EQ(f.session_id(), promoted->session_id);
  EXPECT_EQ(f.state().recorder.kind(), RecordingKind::Manual);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_TRUE(f.names().empty());
}

}  // namespace
}  // namespace tw::test
