// A quit while the recogniser runs, against the real executable and a real child process
// (the recogniser's double, told to take ten minutes): SIGTERM and SIGINT end the child
// with the program and remove the scratch folder with its chunk files; a program killed
// outright takes the child with it, and the next start removes the chunk files it left.
#include "shell/installation.hpp"
#include "support/recorded_audio.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The state letter and parent of a process, from /proc; nothing once it is gone.
struct ProcState {
  char state = '?';
  pid_t ppid = 0;
  std::string comm;
};
std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcState st;
  st.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  rest >> st.state >> st.ppid;
  return st;
}
// Running means not gone and not a zombie waiting to be collected.
bool running(pid_t pid) {
  auto st = proc_state(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// The recogniser the program started, once it runs.
std::optional<pid_t> recogniser_of(pid_t app) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto st = proc_state(pid);
      if (st && st->ppid == app && st->comm == "whisper-cli" && st->state != 'Z') return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::size_t chunk_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("chunk_")) ++n;
  return n;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

TEST(LibQuit, AQuitDuringTranscriptionLeavesNoRecogniserRunningAndNoChunkFiles) {
  tw::test::TempDir shared;
  // Over six minutes: the recogniser works on chunks written to the scratch folder.
  const fs::path recording = shared.path() / "long.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                                recording.string(), "synth", "400", "sine", "440", "vol", "0.1"})),
            0);
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    tw::test::TempDir home;
    const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
    tw::test::make_data_with_recogniser_model(home.path());
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    tw::test::RunningApp::Options options;
    options.extra_env = {"TMPDIR=" + tmp.string(), "FAKE_WHISPER_MODE=sleep", "FAKE_WHISPER_SLEEP_MS=600000",
                         "OSTREVIN_API_BASE=http://127.0.0.1:9/api"};

    std::optional<pid_t> child;
    {
      tw::test::RunningApp app(home.path(), (install / "tallywick").string(), options);
      ASSERT_TRUE(app.wait_for_address());
      auto imported = app.call("import_audio", json{{"filePath", recording.string()}}.dump());
      ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
      const int64_t id = std::stoll(imported->body);
      std::thread processing([&app, id] { (void)app.call("process_meeting", json{{"meetingId", id}}.dump(), 120); });
      child = recogniser_of(app.pid());
      if (!child) {
        app.signal(SIGKILL);
        processing.join();
        FAIL() << "the recogniser never started";
      }
      EXPECT_GT(chunk_files(tmp), 0u);

      const auto quit_at = std::chrono::steady_clock::now();
      app.signal(sig);
      while (running(*child) && std::chrono::steady_clock::now() < quit_at + 30s) std::this_thread::sleep_for(1ms);
      const auto gone_after = std::chrono::steady_clock::now() - quit_at;
      EXPECT_FALSE(running(*child)) << "the recogniser outlived the program";
      std::cout << "[figure] " << strsignal(sig) << ": quit to no child left in "
                << std::chrono::duration<double, std::milli>(gone_after).count() << " ms\n";
      auto code = app.wait_exit_within(30s);
      processing.join();
      ASSERT_TRUE(code.has_value());
      if (sig == SIGKILL) {
        EXPECT_EQ(*code, -SIGKILL);
      } else {
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(entries(tmp), 0u) << "the scratch folder outlived the quit";
      }
    }
    if (child && running(*child)) ::kill(*child, SIGKILL);
    if (sig == SIGKILL) {
      // What the killed program left is gone once the next start holds the data folder.
      tw::test::RunningApp again(home.path(), (install / "tallywick").string(), options);
      ASSERT_TRUE(again.wait_for_address());
      EXPECT_EQ(chunk_files(tmp), 0u);
      again.signal(SIGTERM);
      EXPECT_EQ(again.wait_exit_within(30s), std::optional<int>(0));
      EXPECT_EQ(entries(tmp), 0u);
    }
  }
}

}  // namespace
