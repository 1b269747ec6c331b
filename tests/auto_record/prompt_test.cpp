// Prompt mode ("ask before recording"): nothing of a detected meeting is captured before the
// user says yes (no warm-up, no file); the prompt's two answers through the commands (an
// accepted meeting records, ends, is judged, stored and processed as any automatic
// recording; a dismissed one is not asked about again until it ends); the refusal of an
// answer to a prompt that no longer stands; the resume after a manual capture asks too.
#include "auto_record/fixture.hpp"
#include "recording_files/recording_files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::test::prompt_mode {
namespace {

namespace ev = audio::detector_event;

const ev::WarmupStarted kZoomWarmup{"Zoom", 7};
const ev::MeetingStarted kZoomStarted{"Zoom", 7};
const ev::MeetingEnded kZoomEnded{"Zoom"};

// A fixture in prompt mode.
struct PromptFixture : AutoFixture {
  PromptFixture() { set("auto_detect_action", "\"prompt\""); }

  std::vector<std::string> prompt_ids() {
    std::vector<std::string> out;
    for (const auto& e : h.events("auto-recording-prompt")) out.push_back(e.payload["promptId"]);
    return out;
  }
  std::optional<core::PendingAutoPrompt> open_prompt() { return *state().pending_auto_prompt.lock(); }
  core::CommandReply accept(const std::string& id) { return h.call("start_prompted_auto_recording", {{"promptId", id}}); }
  core::CommandReply dismiss(const std::string& id) { return h.call("dismiss_auto_recording_prompt", {{"promptId", id}}); }
  // The meeting the detector announces as it does: a warm-up first, then the start.
  std::string detected(const ev::WarmupStarted& warmup, const ev::MeetingStarted& started) {
    send(warmup);
    send(started);
    auto ids = prompt_ids();
    return ids.empty() ? std::string() : ids.back();
  }
};

TEST(PromptMode, NothingIsCapturedBeforeTheUserAccepts) {
  PromptFixture f;
  f.mic_for(3000);
  LogCapture logs;
  f.send(kZoomWarmup);
  // Time in which a warm-up would have written its file.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.rig.backend->streams_started(), 0);
  f.send(kZoomStarted);
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.state().recorder.kind(), recorder::Kind::Nothing);
  EXPECT_EQ(f.rig.backend->streams_started(), 0);
  EXPECT_EQ(f.files(), std::set<std::string>{});
  EXPECT_TRUE(f.h.events("auto-recording-started").empty());
  EXPECT_FALSE(logs.contains("Auto-detect warmup capture started"));

  auto prompts = f.h.events("auto-recording-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].payload["appName"], "Zoom");
  auto open = f.open_prompt();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->prompt_id, prompts[0].payload["promptId"]);
  EXPECT_EQ(open->app, "Zoom");
  EXPECT_EQ(open->pid, 7u);
  EXPECT_TRUE(f.usage().empty());
}

// Chosen while a warm-up of the auto-start mode ran: what it recorded goes and the user is asked.
TEST(PromptMode, ChosenDuringAWarmupItDiscardsTheWarmupAndAsks) {
  AutoFixture f;
  f.mic_for(2000);
  f.send(kZoomWarmup);
  ASSERT_EQ(f.state().recorder.kind(), recorder::Kind::Warmup);
  ASSERT_FALSE(f.recording().empty());
  f.wait_recorded();
  f.set("auto_detect_action", "\"prompt\"");
  f.send(kZoomStarted);
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.files(), std::set<std::string>{});
  EXPECT_TRUE(f.h.events("auto-recording-started").empty());
  EXPECT_EQ(f.h.events("auto-recording-prompt").size(), 1u);
  EXPECT_TRUE(f.usage().empty());
}

TEST(PromptMode, AnAcceptedMeetingRecordsEndsAndIsStoredOrDiscardedAsAnAutomaticRecording) {
  struct Case {
    const char* name;
    int ms;       // the meeting's audio
    bool stored;  // 45 s and more are a meeting; less is a notification sound
  };
  for (const Case& c : {Case{"a meeting", 50000, true}, Case{"a notification", 2000, false}}) {
    SCOPED_TRACE(c.name);
    PromptFixture f;
    f.mic_for(c.ms);
    const std::string id = f.detected(kZoomWarmup, kZoomStarted);
    ASSERT_FALSE(id.empty());
    LogCapture logs;
    auto answer = f.accept(id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");

    ASSERT_TRUE(f.capturing());
    EXPECT_EQ(f.state().recorder.kind(), recorder::Kind::Automatic);
    EXPECT_FALSE(f.open_prompt());
    auto started = f.h.events("auto-recording-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].payload["appName"], "Zoom");
    EXPECT_EQ(started[0].payload["pid"], 7);
    EXPECT_EQ(started[0].payload["sessionId"], f.session_id());
    EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-recording started — the user accepted the meeting prompt"));
    const fs::path rec = f.recording();
    EXPECT_TRUE(fs::exists(recording_files::marker_path(rec)));
    EXPECT_EQ(f.usage(), (std::vector<std::string>{"auto_detect_triggered|Zoom"}));

    // Its end is seen as any automatic recording's.
    f.wait_recorded();
    f.h.clear_events();
    f.send(kZoomEnded);
    EXPECT_FALSE(f.capturing());
    if (!c.stored) {
      EXPECT_EQ(f.names(), (std::vector<std::string>{"auto-recording-discarded"}));
      EXPECT_TRUE(f.rows("SELECT id FROM meetings").empty());
      EXPECT_EQ(f.files(), std::set<std::string>{});
      continue;
    }
    EXPECT_EQ(f.names(), (std::vector<std::string>{"auto-recording-stopped", "auto-recording-stopped"}));
    auto meetings = f.rows("SELECT id, title, status, audio_path FROM meetings");
    ASSERT_EQ(meetings.size(), 1u);
    const std::string meeting = meetings[0].substr(0, meetings[0].find('|'));
    EXPECT_EQ(meetings[0], meeting + "|Zoom Meeting|captured|" + rec.string());
    EXPECT_FALSE(fs::exists(recording_files::marker_path(rec)));
    ASSERT_TRUE(f.wait_processed(1));
    EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{std::stoll(meeting)}));
  }
}

TEST(PromptMode, ADismissedMeetingIsNotAskedAboutAgainUntilItEnds) {
  PromptFixture f;
  f.mic_for(3000);
  const std::string id = f.detected(kZoomWarmup, kZoomStarted);
  ASSERT_FALSE(id.empty());
  LogCapture logs;
  auto answer = f.dismiss(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_FALSE(f.open_prompt());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-detect: meeting prompt dismissed — not asking again until the meeting ends"));

  // The same meeting reported again while it lasts: no prompt, nothing captured.
  f.h.clear_events();
  f.send(kZoomWarmup);
  f.send(kZoomStarted);
  EXPECT_TRUE(f.h.events().empty());
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.rig.backend->streams_started(), 0);
  EXPECT_EQ(f.files(), std::set<std::string>{});
  EXPECT_FALSE(f.open_prompt());

  // Another application's meeting is asked about.
  f.send(ev::MeetingStarted{"Slack", 9});
  EXPECT_EQ(f.h.events("auto-recording-prompt").size(), 1u);

  // Once the meeting has ended, the next one is asked about again.
  f.send(kZoomEnded);
  f.h.clear_events();
  f.send(kZoomStarted);
  auto again = f.h.events("auto-recording-prompt");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].payload["promptId"], id);
  EXPECT_EQ(again[0].payload["appName"], "Zoom");
  EXPECT_TRUE(f.usage().empty());
  EXPECT_TRUE(f.rows("SELECT id FROM meetings").empty());
}

TEST(PromptMode, AnAnswerToAPromptThatNoLongerStandsIsRefusedAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<std::string(PromptFixture&, const std::string& id)> then;  // answers the id to use
    const char* command;
    std::string text;
  };
  const char* accept = "start_prompted_auto_recording";
  const char* dismiss = "dismiss_auto_recording_prompt";
  const std::string ended = "This meeting prompt is no longer open: the meeting has ended.";
  const std::string replaced = "This meeting prompt is no longer open: a newer meeting prompt replaced it.";
  const std::string unknown = "There is no meeting prompt with this id.";
  const std::string running =
      "A recording is already running, so this meeting cannot be recorded now. Stop that recording first.";
  auto end = [](PromptFixture& f, const std::string& id) {
    f.send(kZoomEnded);
    return id;
  };
  auto replace = [](PromptFixture& f, const std::string& id) {
    f.send(ev::MeetingStarted{"Slack", 9});
    return id;
  };
  auto other_id = [](PromptFixture&, const std::string&) { return std::string("0b7e2c4e-6a51-4c0e-9d3f-2f1a8e5b7c10"); };
  auto manual = [](PromptFixture& f, const std::string& id) {
    f.start_manual();
    return id;
  };
  auto answered = [](const char* command) {
    return [command](PromptFixture& f, const std::string& id) {
      EXPECT_TRUE(f.h.call(command, {{"promptId", id}}));
      return id;
    };
  };
  auto detection_off = [](PromptFixture& f, const std::string& id) {
    EXPECT_EQ(f.h.ok("toggle_auto_detect", {{"enabled", false}}), false);
    return id;
  };
  const std::vector<Row> rows = {
      {"the meeting ended", end, accept, ended},
      {"the meeting ended (dismiss)", end, dismiss, ended},
      {"a newer prompt replaced it", replace, accept, replaced},
      {"a newer prompt replaced it (dismiss)", replace, dismiss, replaced},
      {"an id never given", other_id, accept, unknown},
      {"an id never given (dismiss)", other_id, dismiss, unknown},
      {"an empty id", [](PromptFixture&, const std::string&) { return std::string(); }, accept, unknown},
      {"a recording runs", manual, accept, running},
      {"already dismissed", answered(dismiss), accept, "This meeting prompt is no longer open: it was dismissed."},
      {"already accepted", answered(accept), dismiss, "This meeting prompt is no longer open: it was already accepted."},
      {"detection switched off", detection_off, accept,
       "This meeting prompt is no longer open: meeting detection was switched off."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PromptFixture f;
    f.mic_for(3000);
    const std::string id = f.detected(kZoomWarmup, kZoomStarted);
    ASSERT_FALSE(id.empty());
    const std::string asked = r.then(f, id);
    // What stands before the refused answer.
    const std::optional<core::PendingAutoPrompt> open = f.open_prompt();
    const std::string session = f.session_id();
    const auto files = f.files();
    const auto usage = f.usage();
    const std::size_t events = f.h.events().size();

    EXPECT_EQ(f.h.err(r.command, {{"promptId", asked}}), r.text);
    EXPECT_EQ(f.open_prompt(), open);
    EXPECT_EQ(f.session_id(), session);
    EXPECT_EQ(f.files(), files);
    EXPECT_EQ(f.usage(), usage);
    EXPECT_EQ(f.h.events().size(), events);
    EXPECT_TRUE(f.rows("SELECT id FROM meetings").empty());
  }
}

// A meeting noted while the user recorded is asked about after the user's stop, not recorded.
TEST(PromptMode, AMeetingNotedDuringAManualRecordingIsAskedAboutAfterTheStop) {
  PromptFixture f;
  f.mic_for(2000);
  f.meeting_audio(7, "/opt/zoom/Zoom.exe");
  f.start_manual();
  f.send(kZoomWarmup);
  f.send(kZoomStarted);
  EXPECT_TRUE(f.h.events("auto-recording-prompt").empty());
  f.wait_recorded();
  LogCapture logs;
  ASSERT_TRUE(f.h.call("stop_capture"));
  EXPECT_FALSE(f.capturing());
  EXPECT_TRUE(f.h.events("auto-recording-started").empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "try_resume_auto_detect: meeting still active — prompting user before recording"));
  auto prompts = f.h.events("auto-recording-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].payload["appName"], "Zoom");

  // Accepted, it records as the resume would have.
  f.mic_for(2000);
  ASSERT_TRUE(f.accept(prompts[0].payload["promptId"]));
  EXPECT_EQ(f.state().recorder.kind(), recorder::Kind::Automatic);
  EXPECT_EQ(f.h.events("auto-recording-started").size(), 1u);
}

}  // namespace
}  // namespace tw::test::prompt_mode
