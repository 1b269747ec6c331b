// Meeting detection against the real PulseAudio daemon of scripts/test-services: a program
// whose executable is named like a meeting application plays (and records) audio; the
// system's scan finds and names it, the diagnostics list it, and the detector's loop over
// that scan (on a simulated clock) drives the real event loop to a stored, processed
// meeting. The recording itself runs on the fake capture backend.
#include "auto_record/fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace tw::test {
namespace {

namespace ev = audio::detector_event;

bool pulse_available() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// True once the recording holds more than its header.
bool wait_for_file_audio(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::file_size(p, ec) > 44 && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child process with stdin and stdout on /dev/zero and /dev/null; ended by SIGTERM.
class Child {
 public:
  Child(const fs::path& exe, std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(); }
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PulseMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_available()) {
      if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "the PulseAudio test daemon is not running";
      GTEST_SKIP() << "no PulseAudio daemon (source scripts/test-services)";
    }
    // Zoom's executable name on a copy of the PulseAudio client tool.
    exe_ = tmp_.path() / "Zoom" / "bin" / "zoom.exe";
    fs::create_directories(exe_.parent_path());
    fs::copy_file("/usr/bin/pacat", exe_);
    const std::vector<std::string> fmt_args{"--raw", "--format=s16le", "--rate=16000", "--channels=1"};
    auto play = fmt_args;
    play.insert(play.begin(), "--playback");
    auto rec = fmt_args;
    rec.insert(rec.begin(), "--record");
    player_ = std::make_unique<Child>(exe_, play);
    recorder_ = std::make_unique<Child>(exe_, rec);
    ASSERT_GT(player_->pid(), 0);
    ASSERT_GT(recorder_->pid(), 0);
  }

  // The diagnostics row of the player, once the daemon lists its stream.
  std::optional<audio::AudioSessionDiagnostic> player_row(audio::MeetingScanner& scanner) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& row : scanner.list_audio_sessions())
        if (row.pid == static_cast<std::uint32_t>(player_->pid())) return row;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  TempDir tmp_;
  fs::path exe_;
  std::unique_ptr<Child> player_;
  std::unique_ptr<Child> recorder_;
};

TEST_F(PulseMeeting, APlayingMeetingAppIsScannedIdentifiedAndListed) {
  auto scanner = audio::system_meeting_scanner();
  auto row = player_row(*scanner);
  ASSERT_TRUE(row) << "the player's stream never appeared";
  EXPECT_EQ(row->exe, fs::canonical(exe_).string());
  EXPECT_EQ(row->state, "Active");
  EXPECT_EQ(row->endpoint_role, "Console");
  EXPECT_TRUE(row->is_meeting_app);
  EXPECT_EQ(row->detected_app, "Zoom");
  EXPECT_EQ(row->detection_layer, "Layer 1: direct exe");

  // The detector's scan: Zoom's render session, with the recorder as input evidence.
  std::optional<audio::MeetingCandidate> c;
  for (int i = 0; i < 100 && !(c && c->has_input_session); ++i) {
    c = scanner->scan_audio_sessions(false);
    if (!(c && c->has_input_session)) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app, "Zoom");
  EXPECT_EQ(c->pid, static_cast<std::uint32_t>(player_->pid()));
  EXPECT_TRUE(c->session.has_value());
  EXPECT_TRUE(c->has_input_session);
  EXPECT_EQ(scanner->tracked_pid_state(c->pid, audio::EndpointRole::Console), audio::TrackedPidState::Active);
  EXPECT_EQ(scanner->find_active_meeting_audio(),
            (std::pair<std::string, std::uint32_t>{"Zoom", static_cast<std::uint32_t>(player_->pid())}));

  // The player gone: its session goes too.
  player_->stop();
  audio::TrackedPidState state = audio::TrackedPidState::Active;
  for (int i = 0; i < 100 && state != audio::TrackedPidState::Missing; ++i) {
    state = scanner->tracked_pid_state(c->pid, audio::EndpointRole::Console);
    if (state != audio::TrackedPidState::Missing) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, audio::TrackedPidState::Missing);
}

TEST_F(PulseMeeting, FromTheDaemonsSessionsToAProcessedCapturedMeeting) {
  AutoFixture f;
  f.mic_for(60000);
  auto_record::start_auto_detect_event_loop(*f.h.app, std::move(*f.h.detector_events_rx), f.options);
  auto scanner = audio::system_meeting_scanner();
  ASSERT_TRUE(player_row(*scanner));

  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  audio::MeetingDetectorLoop detector(audio::DetectorScan::over(scanner), f.state().detector_events_tx,
                                      [&] { return now; });
  auto turn_until = [&](auto done, std::chrono::seconds limit) {
    const auto until = now + limit;
    while (!done() && now < until) now += detector.turn();
    return done();
  };
  ASSERT_TRUE(turn_until([&] { return detector.tracked().has_value(); }, 120s)) << "no meeting start";
  EXPECT_EQ(detector.tracked()->app, "Zoom");
  ASSERT_TRUE(f.h.wait_for_event("auto-recording-started"));
  f.wait_recorded();

  // The meeting ends: the player and the recorder quit.
  player_->stop();
  recorder_->stop();
  ASSERT_TRUE(turn_until([&] { return !detector.tracked().has_value(); }, 120s)) << "no meeting end";
  auto stopped = f.h.wait_for_event("auto-recording-stopped");
  ASSERT_TRUE(stopped);
  stopped = f.h.wait_for_event("auto-recording-stopped");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->payload["meetingId"].is_number());
  const std::int64_t id = stopped->payload["meetingId"];
  EXPECT_EQ(f.rows(fmt::format("SELECT title, status FROM meetings WHERE id = {}", id)),
            (std::vector<std::string>{"Zoom Meeting|captured"}));
  ASSERT_TRUE(f.wait_processed(1));
  EXPECT_EQ(f.processed(), (std::vector<std::int64_t>{id}));
}

TEST_F(PulseMeeting, SwitchingDetectionOffDuringTheWarmupLeavesNoFiles) {
  AutoFixture f;
  f.mic_for(60000);
  f.state().meeting_scanner = audio::system_meeting_scanner();
  auto_record::start_auto_detect_event_loop(*f.h.app, std::move(*f.h.detector_events_rx), f.options);
  ASSERT_TRUE(player_row(*f.state().meeting_scanner));
  LogCapture logs;
  // The detector thread itself, on the real clock: the warm-up starts 5 s into the
  // confirmation of the player's meeting, silently (no event to the page).
  EXPECT_EQ(f.h.ok("toggle_auto_detect", {{"enabled", true}}), true);
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!(f.state().recorder.warmup_running() && f.capturing()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.state().recorder.warmup_running()) << "no warm-up capture";
  const fs::path rec = f.recording();
  ASSERT_FALSE(rec.empty());
  ASSERT_TRUE(wait_for_file_audio(rec));
  EXPECT_TRUE(f.names().empty());

  // The player dies; detection is switched off before its confirmation ends.
  player_->stop(SIGKILL);
  EXPECT_EQ(f.h.ok("toggle_auto_detect", {{"enabled", false}}), false);
  EXPECT_FALSE(f.capturing());
  EXPECT_EQ(f.files(), std::set<std::string>{});
  EXPECT_TRUE(logs.contains(log::Level::Info, "Cancelled provisional auto-detect capture"));
}

}  // namespace
}  // namespace tw::test
