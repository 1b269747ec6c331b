// The real executable's lifetime in serve mode: SIGINT and SIGTERM quit in order (a running
// recording is finalised, exit code 0), one instance per data folder, a private data folder.
#include "platform/audio/pulse_backend.hpp"
#include "support/recorded_audio.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tw::test::spawn;
using tw::test::u32_at;
using tw::test::wait_for;

// The executable in serve mode (tests/support/running_app.hpp), by default the program itself.
class RunningApp : public tw::test::RunningApp {
 public:
  explicit RunningApp(const fs::path& home, std::string exe = TALLYWICK_EXE) : tw::test::RunningApp(home, std::move(exe)) {}
};

fs::path data_folder(const fs::path& home) { return home / "data" / "com.tallywick.app"; }

int64_t count_rows(const fs::path& db_path, const char* table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

// Each signal during a recording: the program quits as the tray's "Quit" does, the
// recording's header holds the true sizes, and the exit code is 0 (not death by signal).
// While the program has no `start_capture` of its own, the recording runs in the same entry
// with a minimal one.
TEST(Lifetime, SigintAndSigtermDuringARecordingQuitInOrderWithCodeZero) {
  tw::platform::audio::PulseBackend probe;
  if (!probe.server_reachable()) {
    if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable";
    GTEST_SKIP() << "no PulseAudio server reachable";
  }
  // A tone into the microphone's sink, so samples flow while the program records.
  tw::test::TempDir sounds;
  const std::string tone = (sounds / "tone.wav").string();
  ASSERT_EQ(wait_for(spawn({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "2", "sine", "440",
                              "vol", "0.5"})),
            0);
  const char* sink = std::getenv("TALLYWICK_PULSE_MIC_SINK");
  const std::string device = std::string("--device=") + (sink ? sink : "tw_mic_sink");
  const std::string start_args =
      R"({"config":{"outputPath":"meeting_1.wav","source":"microphone","enableVad":false,"vadThreshold":0.5}})";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    tw::test::TempDir home;
    auto app = std::make_unique<RunningApp>(home.path());
    ASSERT_TRUE(app->wait_for_address()) << app->err();
    auto r = app->call("start_capture", start_args);
    ASSERT_TRUE(r);
    if (r->body == "Command start_capture not found") {
      app->signal(SIGTERM);
      EXPECT_EQ(app->wait_exit(), 0) << app->err();
      app = std::make_unique<RunningApp>(home.path(), RECORDING_SHELL_EXE);
      ASSERT_TRUE(app->wait_for_address()) << app->err();
      r = app->call("start_capture", start_args);
      ASSERT_TRUE(r);
    }
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(tw::test::wait_for_recorded_audio(data_folder(home.path()) / "audio" / "meeting_1.wav"));
    pid_t player = spawn({"paplay", device, tone});
    ASSERT_GT(player, 0);
    EXPECT_EQ(wait_for(player), 0);

    app->signal(sig);
    EXPECT_EQ(app->wait_exit(), 0) << app->err();
    const std::string out = app->out();
    EXPECT_NE(out.find(sig == SIGINT ? "signal=SIGINT" : "signal=SIGTERM"), std::string::npos) << out;
    EXPECT_NE(out.find("Stopping the running capture before exit"), std::string::npos) << out;
    std::optional<fs::path> wav;
    for (const auto& e : fs::directory_iterator(data_folder(home.path()) / "audio"))
      if (e.path().extension() == ".wav" && !e.path().stem().string().ends_with("_mic") &&
          !e.path().stem().string().ends_with("_lb"))
        wav = e.path();
    ASSERT_TRUE(wav);
    const std::string bytes = tw::test::read_file(*wav);
    ASSERT_GT(bytes.size(), 44u + 1000u);  // samples were written
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  }
}

// Requests that never end (stuck on a device or a child process) do not keep a quit
// waiting: SIGTERM still ends the program with code 0 once it has waited a few seconds
// for them, and says so.
TEST(Lifetime, AQuitDoesNotWaitForRequestsThatNeverEnd) {
  tw::test::TempDir home;
  RunningApp app(home.path(), RECORDING_SHELL_EXE);
  ASSERT_TRUE(app.wait_for_address());
  const std::string holding = "hold_worker: holding the request until the process ends";
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { (void)app.call("hold_worker", "{}", 600); });
  auto held = [&] {
    const std::string text = app.out() + app.err();
    std::size_t n = 0;
    for (auto at = text.find(holding); at != std::string::npos; at = text.find(holding, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3000 && held() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held(), 3u);

  app.signal(SIGTERM);
  auto code = app.wait_exit_within(std::chrono::seconds(120));
  ASSERT_TRUE(code) << "the program still ran two minutes after SIGTERM";
  EXPECT_EQ(*code, 0);
  const std::string log = app.out() + app.err();
  EXPECT_NE(log.find("Received a request to quit"), std::string::npos) << log;
  EXPECT_NE(log.find("Quitting although requests are still being served"), std::string::npos) << log;
  for (auto& t : callers) t.join();
}

// A recording cut off by kill -9 is recovered at the next start as a meeting, and all three
// of its files (the mixed one and the two per-source ones) get their header sizes mended.
TEST(Lifetime, ARecordingCutOffByKillMinus9IsRecoveredWithAllThreeHeadersMended) {
  tw::platform::audio::PulseBackend probe;
  if (!probe.server_reachable()) {
    if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable";
    GTEST_SKIP() << "no PulseAudio server reachable";
  }
  tw::test::TempDir home;
  const fs::path audio = data_folder(home.path()) / "audio";
  const std::string name = "meeting_1700000000000";
  {
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_for_address());
    auto r = app.call("start_capture", R"({"config":{"outputPath":")" + name +
                                           R"(.wav","source":"both","enableVad":false,"vadThreshold":0.5}})");
    ASSERT_TRUE(r);
    if (r->body == "Command start_capture not found") GTEST_SKIP() << "this build has no recording command";
    ASSERT_EQ(r->status, 200) << r->body;
    // Until each file holds samples beyond its write buffer.
    for (const char* suffix : {"", "_mic", "_lb"})
      ASSERT_TRUE(tw::test::wait_for_recorded_audio(audio / (name + suffix + ".wav"))) << suffix;
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto big_enough = [&] {
      for (const char* suffix : {"", "_mic", "_lb"}) {
        std::error_code ec;
        if (fs::file_size(audio / (name + suffix + ".wav"), ec) < 44 + 20'000 || ec) return false;
      }
      return true;
    };
    while (!big_enough() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(big_enough());
    app.signal(SIGKILL);
    EXPECT_EQ(app.wait_exit(), -SIGKILL);
  }
  for (const char* suffix : {"", "_mic", "_lb"})
    EXPECT_EQ(u32_at(tw::test::read_file(audio / (name + suffix + ".wav")), 40), 0u) << "killed before any finish";

  RunningApp again(home.path());
  ASSERT_TRUE(again.wait_for_address());
  EXPECT_EQ(count_rows(data_folder(home.path()) / "tallywick.db", "meetings"), 1);
  for (const char* suffix : {"", "_mic", "_lb"}) {
    SCOPED_TRACE(suffix);
    const std::string bytes = tw::test::read_file(audio / (name + suffix + ".wav"));
    ASSERT_GT(bytes.size(), 44u + 20'000u);
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  }
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

// A player and a recorder whose executable is named like Zoom's: a meeting the detector
// finds in the PulseAudio daemon's sessions. Ended (SIGTERM) when it goes.
class FakeZoomCall {
 public:
  explicit FakeZoomCall(const fs::path& dir) {
    const fs::path exe = dir / "Zoom" / "bin" / "zoom.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/usr/bin/pacat", exe);
    for (const char* direction : {"--playback", "--record"}) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      std::vector<std::string> args{exe.string(), direction, "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
      posix_spawn_file_actions_destroy(&fa);
    }
  }
  ~FakeZoomCall() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// The user presses record while meeting detection's warm-up capture runs: the warm-up
// becomes the user's recording. The program then ends before the stop, by SIGTERM (the
// tray's Quit) or kill -9, well under the 45 s an automatic recording needs: the next start
// keeps the recording and registers it as a meeting.
TEST(Lifetime, ARecordingTheUserTookOverFromAWarmupSurvivesAQuitOrACrash) {
  tw::platform::audio::PulseBackend probe;
  if (!probe.server_reachable()) {
    if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable";
    GTEST_SKIP() << "no PulseAudio server reachable";
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    tw::test::TempDir home;
    const fs::path audio = data_folder(home.path()) / "audio";
    std::optional<fs::path> recording;
    {
      RunningApp app(home.path());
      ASSERT_TRUE(app.wait_for_address()) << app.err();
      auto call = [&](const char* command, const std::string& args) {
        auto r = app.call(command, args);
        EXPECT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : "no answer");
        return r ? r->body : std::string();
      };
      FakeZoomCall zoom(home.path());
      call("toggle_auto_detect", R"({"enabled":true})");
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (app.out().find("Auto-detect warmup capture started") == std::string::npos &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      ASSERT_NE(app.out().find("Auto-detect warmup capture started"), std::string::npos) << app.out();
      call("start_capture",
           R"({"config":{"outputPath":"meeting_2.wav","source":"both","enableVad":false,"vadThreshold":0.5}})");
      for (int i = 0; i < 500 && app.out().find("Promoting provisional auto-detect capture") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
      ASSERT_NE(app.out().find("Promoting provisional auto-detect capture to manual capture"), std::string::npos)
          << app.out();
      // The warm-up's own file, which the capture thread creates.
      for (int i = 0; i < 1500 && !recording; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(audio, ec)) {
          const std::string name = e.path().filename().string();
          if (name.starts_with("meeting_") && name.ends_with(".wav") && !name.ends_with("_mic.wav") &&
              !name.ends_with("_lb.wav"))
            recording = e.path();
        }
        if (!recording) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(recording) << app.out();
      const auto big = std::chrono::steady_clock::now() + 60s;
      std::error_code ec;
      while ((fs::file_size(*recording, ec) < 44 + 20'000 || ec) && std::chrono::steady_clock::now() < big)
        std::this_thread::sleep_for(20ms);
      ASSERT_GE(fs::file_size(*recording), 44u + 20'000u);
      app.signal(sig);
      EXPECT_EQ(app.wait_exit(), sig == SIGKILL ? -SIGKILL : 0) << app.err();
    }
    RunningApp again(home.path());
    ASSERT_TRUE(again.wait_for_address()) << again.err();
    EXPECT_TRUE(fs::exists(*recording)) << again.out();
    EXPECT_EQ(count_rows(data_folder(home.path()) / "tallywick.db", "meetings"), 1) << again.out();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0);
  }
}

// A second instance on the folder of a running one refuses to start and changes nothing:
// an unfinished recording of the first is not "recovered" into a meeting.
TEST(Lifetime, ASecondInstanceOnTheSameDataFolderExitsAndTouchesNothing) {
  tw::test::TempDir home;
  RunningApp first(home.path());
  ASSERT_TRUE(first.wait_for_address());
  const fs::path data = data_folder(home.path());
  // A recording of the first instance that is still being written (header sizes zero).
  const std::string wav = tw::test::wav_header({}, 64000, tw::test::kUnfinishedSizes) + std::string(64000, '\0');
  tw::test::write_file(data / "audio" / "meeting_1700000000000.wav", wav);
  const int64_t meetings_before = count_rows(data / "tallywick.db", "meetings");
  ASSERT_EQ(meetings_before, 0);

  {
    RunningApp second(home.path());
    if (second.wait_for_address(15s)) {
      ADD_FAILURE() << "the second instance started";
      second.signal(SIGKILL);
    }
    EXPECT_NE(second.wait_exit(), 0);
    EXPECT_NE(second.err().find("already running with the data folder " + data.string()), std::string::npos);
    EXPECT_EQ(second.out().find("token="), std::string::npos);
  }
  EXPECT_EQ(count_rows(data / "tallywick.db", "meetings"), 0);
  EXPECT_EQ(tw::test::read_file(data / "audio" / "meeting_1700000000000.wav").size(), wav.size());

  // The first is untouched and still answers; once it has quit, the folder is free again.
  auto r = first.call("get_app_mode", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  RunningApp third(home.path());
  EXPECT_TRUE(third.wait_for_address());
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0);
}

// The command line is answered before anything starts: `--help` prints the options and
// ends with 0, anything else unknown is refused with them (2); neither makes the data folder
// nor prints an address.
TEST(Lifetime, HelpAndUnknownOptionsAnswerBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
    const char* refusal;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, nullptr},
      {{"--serve", "-h"}, 0, true, nullptr},
      {{"--bogus"}, 2, false, "unknown option '--bogus'"},
      {{"--serve", "meeting.wav"}, 2, false, "unknown option 'meeting.wav'"},
      {{"--minimized=1"}, 2, false, "unknown option '--minimized=1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    tw::test::TempDir home;
    tw::test::RunningApp app(home.path(), TALLYWICK_EXE, {.args = c.args});
    EXPECT_EQ(app.wait_exit_within(30s), c.code);
    const std::string shown = c.on_stdout ? app.out() : app.err();
    EXPECT_NE(shown.find("Usage: tallywick"), std::string::npos) << shown;
    EXPECT_NE(shown.find("--serve"), std::string::npos);
    EXPECT_NE(shown.find("--minimized"), std::string::npos);
    if (c.refusal) EXPECT_NE(app.err().find(c.refusal), std::string::npos);
    EXPECT_EQ(app.out().find("token="), std::string::npos);
    EXPECT_FALSE(fs::exists(home.path() / "data")) << "the data folder was made";
  }
}

// The data folder is the user's alone: created 0700 (an existing wider one is narrowed),
// and what the program writes inside is not readable by others.
TEST(Lifetime, TheDataFolderAndItsFilesArePrivate) {
  tw::test::TempDir home;
  const fs::path data = data_folder(home.path());
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  RunningApp app(home.path());
  ASSERT_TRUE(app.wait_for_address());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "tallywick.db"), 0600u);
  for (const char* sub : {"audio", "models", "bin"}) EXPECT_EQ(mode_of(data / sub), 0700u) << sub;
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  for (const auto& e : fs::recursive_directory_iterator(data))
    EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();

  // A fresh folder is made private from the start.
  tw::test::TempDir fresh;
  RunningApp again(fresh.path());
  ASSERT_TRUE(again.wait_for_address());
  EXPECT_EQ(mode_of(data_folder(fresh.path())), 0700u);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(), 0);
}
