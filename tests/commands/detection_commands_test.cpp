// The meeting-detection commands through the harness over fake audio sessions, processes
// and windows: switching the detector thread on and off (the stop answers only once the
// thread has ended), the status, a poisoned detector control, and the diagnostics answer.
#include "audio/meeting_detector.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

namespace pa = tw::platform::audio;
namespace pi = tw::platform::procinfo;
namespace wl = tw::platform::window_list;

struct FakeSystem {
  std::shared_ptr<pa::FakeSessionSource> sessions = std::make_shared<pa::FakeSessionSource>();
  std::shared_ptr<pi::FakeProcessTable> processes = std::make_shared<pi::FakeProcessTable>();
  std::shared_ptr<wl::FakeWindowSource> windows = std::make_shared<wl::FakeWindowSource>();
};

pa::AudioSessionInfo session(std::uint32_t pid, pa::SessionState state = pa::SessionState::Active) {
  pa::AudioSessionInfo s;
  s.pid = pid;
  s.state = state;
  return s;
}

class DetectionCommands : public ::testing::Test {
 protected:
  DetectionCommands()
      : h(CommandHarness::Options{true, [this](core::AppState& st) {
              st.meeting_scanner = std::make_shared<audio::MeetingScanner>(
                  audio::DetectorPlatform{fake.sessions, fake.processes, fake.windows});
            }}) {}
  ~DetectionCommands() override {
    // A detector a test left running ends before the fakes go.
    auto control = h.state->detector_control.lock();
    audio::stop_meeting_detector(*control);
  }

  FakeSystem fake;
  CommandHarness h;
};

TEST_F(DetectionCommands, commands_toggle_starts_once_and_stops_after_the_thread_ended) {
  LogCapture logs;
  EXPECT_EQ(h.ok("get_auto_detect_status"), false);
  // Running at once, before the thread's first scan.
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", true}}), true);
  EXPECT_EQ(h.ok("get_auto_detect_status"), true);
  EXPECT_EQ(h.ok("get_auto_detect_status"), true);
  // A second switch-on starts no second thread and logs nothing.
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", true}}), true);
  EXPECT_FALSE(logs.contains("Meeting detector already running"));

  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", false}}), false);
  // The answer came after the thread's last words.
  EXPECT_EQ(logs.find(log::Level::Info, "Meeting detector thread stopped").size(), 1u);
  EXPECT_EQ(logs.find(log::Level::Info, "Meeting detector thread started").size(), 1u);
  EXPECT_EQ(h.ok("get_auto_detect_status"), false);
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", false}}), false);

  // And on again: a new thread.
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", true}}), true);
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", false}}), false);
  EXPECT_EQ(logs.find(log::Level::Info, "Meeting detector thread stopped").size(), 2u);

  EXPECT_EQ(h.err("toggle_auto_detect"),
            "invalid args `enabled` for command `toggle_auto_detect`: command toggle_auto_detect missing required key "
            "enabled");
  EXPECT_EQ(h.err("toggle_auto_detect", {{"enabled", "yes"}}),
            "invalid args `enabled` for command `toggle_auto_detect`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(DetectionCommands, commands_diagnostics_answer_every_session_with_the_fixed_debounces) {
  // No sessions at all.
  auto empty = h.call("diagnose_auto_detect");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"audioSessions":[],"detectorRunning":false,"startDebounceSecs":30,"stopDebounceSecs":60})");

  // A meeting application on both endpoints is listed once, under Console; another
  // program is listed without an application.
  fake.processes->add(7, "/opt/Zoom/Zoom.exe");
  fake.processes->add(50, "/usr/bin/player");
  fake.sessions->set_render(pa::EndpointRole::Console, std::vector{session(7), session(50, pa::SessionState::Expired)});
  fake.sessions->set_render(pa::EndpointRole::Communications, std::vector{session(7)});
  EXPECT_EQ(h.ok("toggle_auto_detect", {{"enabled", true}}), true);
  auto listed = h.call("diagnose_auto_detect");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed,
            R"({"audioSessions":[)"
            R"({"pid":7,"exe":"/opt/Zoom/Zoom.exe","state":"Active","endpointRole":"Console","isMeetingApp":true,"detectedApp":"Zoom","detectionLayer":"Layer 1: direct exe"},)"
            R"({"pid":50,"exe":"/usr/bin/player","state":"Inactive","endpointRole":"Console","isMeetingApp":false,"detectedApp":null,"detectionLayer":null}],)"
            R"("detectorRunning":true,"startDebounceSecs":30,"stopDebounceSecs":60})");
}

TEST_F(DetectionCommands, commands_poisoned_detector_control_fails_switch_and_status_but_not_diagnostics) {
  try {
    auto control = h.state->detector_control.lock();
    throw std::runtime_error("a task failed while holding the control");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {  // it stays poisoned
    EXPECT_EQ(h.err("toggle_auto_detect", {{"enabled", true}}), "poisoned lock: another task failed inside");
    EXPECT_EQ(h.err("get_auto_detect_status"), "poisoned lock: another task failed inside");
  }
  EXPECT_FALSE(h.state->detector_control.lock()->running->load());
  EXPECT_EQ(h.ok("diagnose_auto_detect")["detectorRunning"], false);
}

// The meeting prompt's two answers are served; their argument, and an id no prompt had
// (the prompt's own cases: tests/auto_record/prompt_test.cpp).
TEST_F(DetectionCommands, commands_prompt_answers_decode_the_prompt_id_and_refuse_an_unknown_one) {
  for (const char* command : {"start_prompted_auto_recording", "dismiss_auto_recording_prompt"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.err(command), fmt::format("invalid args `promptId` for command `{0}`: command {0} missing required key "
                                          "promptId",
                                          command));
    EXPECT_EQ(h.err(command, {{"promptId", 7}}),
              fmt::format("invalid args `promptId` for command `{}`: invalid type: integer `7`, expected a string", command));
    EXPECT_EQ(h.err(command, {{"promptId", "9d6c1c36-7f3e-4a8e-b1a4-5b2f0e3c9d11"}}),
              "There is no meeting prompt with this id.");
  }
  EXPECT_FALSE(audio::is_capturing(h.state->recorder.session()));
}

}  // namespace
}  // namespace tw::test
