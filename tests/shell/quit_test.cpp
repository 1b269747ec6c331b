// A quit while the recogniser or the language-model tool runs, against the real executable
// and a real child process (the tools' doubles, told to take ten minutes): SIGTERM and
// SIGINT end the child with the program and remove the scratch folder with its chunk
// files; a program killed outright takes the child with it, and the next start removes
// the chunk files it left. A run cut short stores nothing of its own, and the next start
// names the meeting.
#include "support/installation.hpp"
#include "support/recorded_audio.hpp"
#include "support/app_answer.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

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

// A child `comm` of the program whose command line holds `needle`, once it runs.
std::optional<pid_t> child_running(pid_t app, const std::string& comm, const std::string& needle = "") {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto st = proc_state(pid);
      if (!st || st->ppid != app || st->comm != comm || st->state == 'Z') continue;
      std::ifstream in("/proc/" + name + "/cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(needle) != std::string::npos) return pid;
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

TEST(ServeModeQuit, AQuitDuringTranscriptionLeavesNoRecogniserRunningAndNoChunkFiles) {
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

// One number from a database file, opened on its own (the copy has no log beside it).
int64_t query_count(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// SQLite keeps committed changes in the write-ahead log beside the database until a
// checkpoint: after an orderly quit a copy of tallywick.db alone (what a backup of "the
// database" takes) holds the tables and the meeting just imported.
TEST(ServeModeQuit, AfterAQuitTheDatabaseFileAloneHoldsTheLibrary) {
  tw::test::TempDir shared;
  const fs::path clip = shared.path() / "clip.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", clip.string(),
                                                "synth", "2", "sine", "440", "vol", "0.1"})),
            0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    tw::test::TempDir home;
    const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
    const fs::path data = tw::test::make_data_with_recogniser_model(home.path());
    tw::test::RunningApp::Options options;
    options.extra_env = {"OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
    {
      tw::test::RunningApp app(home.path(), (install / "tallywick").string(), options);
      ASSERT_TRUE(app.wait_for_address()) << app.err();
      auto imported = app.call("import_audio", json{{"filePath", clip.string()}}.dump());
      ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
      app.signal(sig);
      EXPECT_EQ(app.wait_exit_within(30s), std::optional<int>(0)) << app.err();
    }
    const fs::path copy = home.path() / "backup" / "tallywick.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(data / "tallywick.db", copy);
    EXPECT_EQ(query_count(copy, "SELECT COUNT(*) FROM meetings WHERE title = 'Imported: clip'"), 1);
    EXPECT_GT(query_count(copy, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 10);
    const fs::path wal = data / "tallywick.db-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << "the log still holds changes";
  }
}

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> named(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// A program killed in the middle of an export leaves the export's temporary file beside the
// user's files (here the file-size limit's signal ends it, as kill -9 would, but at a byte
// count rather than at a moment): the next start removes that file, and nothing else.
TEST(ServeModeQuit, WhatAKilledExportLeftIsRemovedAtTheNextStart) {
  tw::test::TempDir home;
  const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
  tw::test::make_data_with_recogniser_model(home.path());
  const fs::path clip = home.path() / "clip.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", clip.string(),
                                                "synth", "1", "sine", "440", "vol", "0.1"})),
            0);
  const fs::path exports = home.path() / "exports";
  const fs::path users[] = {exports / ".meeting.json.0123abcd.tmp", exports / "meeting.json.bak"};
  for (const auto& f : users) tw::test::write_file(f, "the user's");
  tw::test::RunningApp::Options options;
  options.extra_env = {"OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
  {
    tw::test::RunningApp app(home.path(), (install / "tallywick").string(), options);
    ASSERT_TRUE(app.wait_for_address()) << app.err();
    auto imported = app.call("import_audio", json{{"filePath", clip.string()}}.dump());
    ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
    const int64_t id = std::stoll(imported->body);
    // Two million control characters: 2 MB in the database, 12 MB of JSON escapes in the export.
    auto noted = app.call("update_meeting_notes",
                          json{{"meetingId", id}, {"notes", std::string(2'000'000, '\x01')}}.dump(), 120);
    ASSERT_TRUE(noted && noted->status == 200) << (noted ? noted->body : "no answer");
    const rlimit six_mib{6 << 20, 6 << 20}, no_core{0, 0};
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_CORE, &no_core, nullptr), 0);
    ASSERT_EQ(::prlimit(app.pid(), RLIMIT_FSIZE, &six_mib, nullptr), 0);
    (void)app.call("export_meeting_json",
                   json{{"meetingId", id}, {"filePath", (exports / "meeting.json").string()}}.dump(), 120);
    EXPECT_EQ(app.wait_exit_within(60s), std::optional<int>(-SIGXFSZ)) << app.err();
  }
  const auto left = named(exports, ".meeting.json.");
  ASSERT_EQ(left.size(), 2u) << "the killed export left its temporary file";
  {
    tw::test::RunningApp again(home.path(), (install / "tallywick").string(), options);
    ASSERT_TRUE(again.wait_for_address()) << again.err();
    EXPECT_EQ(named(exports, ".meeting.json."), std::vector<std::string>{".meeting.json.0123abcd.tmp"});
    for (const auto& f : users) EXPECT_EQ(tw::test::read_file(f), "the user's");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit_within(30s), std::optional<int>(0));
  }
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A quit while a meeting that was processed before is processed again: the recogniser is
// ended in the middle of the third of four chunks. The run stores nothing of its own (no
// transcript cut down to its first chunks with the rest marked missing, no recap of them):
// the meeting keeps its earlier complete transcript and recap, and the next start gives
// it back the status and message it had before the run.
TEST(ServeModeQuit, AQuitDuringTranscriptionKeepsTheEarlierTranscriptAndRecap) {
  tw::test::TempDir home;
  const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
  tw::test::make_data_with_recogniser_model(home.path());
  // Sixteen minutes: four chunks, one recogniser run each.
  const fs::path recording = home.path() / "long.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                                recording.string(), "synth", "960", "sine", "440", "vol", "0.1"})),
            0);
  const fs::path script = home.path() / "script.json";
  std::ofstream(script) << R"({"chunk_2.wav": {"mode": "sleep"}})";
  tw::test::RunningApp::Options quiet;
  quiet.extra_env = {"OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
  tw::test::RunningApp::Options stalling = quiet;
  stalling.extra_env.push_back("FAKE_WHISPER_SCRIPT=" + script.string());
  stalling.extra_env.push_back("FAKE_WHISPER_SLEEP_MS=600000");
  const std::string exe = (install / "tallywick").string();

  int64_t id = 0;
  json before;
  {
    tw::test::RunningApp app(home.path(), exe, quiet);
    ASSERT_TRUE(app.wait_for_address()) << app.err();
    const json imported = tw::test::app_answer(app, "import_audio", json{{"filePath", recording.string()}});
    ASSERT_TRUE(imported.is_number_integer()) << imported;
    id = imported.get<int64_t>();
    (void)app.call("process_meeting", json{{"meetingId", id}}.dump(), 240);
    before = tw::test::app_answer(app, "get_meeting", json{{"id", id}});
    ASSERT_TRUE(before.is_object());
    ASSERT_TRUE(before["transcript"].is_object()) << before;
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit_within(30s), std::optional<int>(0));
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    {
      tw::test::RunningApp app(home.path(), exe, stalling);
      ASSERT_TRUE(app.wait_for_address()) << app.err();
      std::thread processing([&app, id] { (void)app.call("process_meeting", json{{"meetingId", id}}.dump(), 240); });
      const auto child = child_running(app.pid(), "whisper-cli", "chunk_2.wav");
      if (!child) {
        app.signal(SIGKILL);
        processing.join();
        FAIL() << "the third chunk's recogniser never started\n" << app.err();
      }
      app.signal(sig);
      const auto code = app.wait_exit_within(30s);
      processing.join();
      ASSERT_EQ(code, std::optional<int>(sig == SIGKILL ? -SIGKILL : 0)) << app.err();
      if (sig != SIGKILL) {
        EXPECT_NE(app.out().find("Processing cut short by the quit"), std::string::npos) << app.out();
        EXPECT_EQ(app.out().find("Chunk transcription failed"), std::string::npos) << app.out();
      }
    }
    tw::test::RunningApp again(home.path(), exe, quiet);
    ASSERT_TRUE(again.wait_for_address()) << again.err();
    const json after = tw::test::app_answer(again, "get_meeting", json{{"id", id}});
    ASSERT_TRUE(after.is_object());
    // The run stored nothing: the meeting reads as it did before it.
    EXPECT_EQ(after["status"], before["status"]);
    EXPECT_EQ(after["errorMsg"], before["errorMsg"]);
    ASSERT_TRUE(after["transcript"].is_object()) << after;
    EXPECT_EQ(after["transcript"]["content"], before["transcript"]["content"]);
    EXPECT_EQ(after["recap"], before["recap"]);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit_within(30s), std::optional<int>(0));
  }
}

// A quit or a kill -9 while the local language model writes the recap, of a recap
// regeneration and of a full processing run (its transcript already stored). The quit
// ends the tool: its run is cancelled, and no recap of the rules stands in for the one the
// user chose. The next start puts a regenerated meeting back as it was before the run
// (its old recap kept), and names a processed one whose recap was never written.
TEST(ServeModeQuit, AQuitOrACrashDuringALocalRecapStoresNoStandInAndTheNextStartNamesTheMeeting) {
  tw::test::TempDir home;
  const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
  const fs::path data = tw::test::make_data_with_recogniser_model(home.path());
  fs::create_directories(data / "bin");
  fs::copy_file(FAKE_LLAMA_CLI, data / "bin" / "llama-cli");
  std::ofstream(data / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf") << "model";
  std::ofstream(data / "bin" / "llama_stdout.txt")
      << R"({"summary":"Local recap of the budget review.","key_points":[],"action_items":[],)"
      << R"("decisions":[],"open_questions":[]})";
  // Twelve seconds, so the stand-in's transcript passes the quality gate.
  const fs::path recording = home.path() / "meeting.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", recording.string(),
                                                "synth", "12", "sine", "440", "vol", "0.5"})),
            0);
  tw::test::RunningApp::Options options;
  options.extra_env = {"OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
  const std::string exe = (install / "tallywick").string();

  struct Case {
    const char* command;
    int sig;
  };
  for (const Case& c : {Case{"regenerate_recap", SIGTERM}, Case{"regenerate_recap", SIGKILL},
                        Case{"process_meeting", SIGTERM}, Case{"process_meeting", SIGKILL}}) {
    SCOPED_TRACE(std::string(c.command) + " " + strsignal(c.sig));
    fs::remove(data / "bin" / "llama_sleep_ms");
    int64_t id = 0;
    json done;
    {
      tw::test::RunningApp app(home.path(), exe, options);
      ASSERT_TRUE(app.wait_for_address()) << app.err();
      json settings = tw::test::app_answer(app, "get_settings", json::object());
      ASSERT_TRUE(settings.is_object());
      settings["summaryMode"] = "llm-local";
      settings["localLlmModel"] = "phi4Mini";
      tw::test::app_answer(app, "update_settings", json{{"settings", settings}});
      const json imported = tw::test::app_answer(app, "import_audio", json{{"filePath", recording.string()}});
      ASSERT_TRUE(imported.is_number_integer()) << imported;
      id = imported.get<int64_t>();
      done = tw::test::app_answer(app, "process_meeting", json{{"meetingId", id}}, 240);
      ASSERT_TRUE(done.is_object()) << app.err();
      ASSERT_EQ(done["status"], "completed");
      ASSERT_EQ(done["recap"]["summary"], "Local recap of the budget review.");

      std::ofstream(data / "bin" / "llama_sleep_ms") << "600000";
      std::thread running([&app, id, &c] { (void)app.call(c.command, json{{"meetingId", id}}.dump(), 240); });
      const auto tool = child_running(app.pid(), "llama-cli");
      if (!tool) {
        app.signal(SIGKILL);
        running.join();
        FAIL() << "the language-model tool never started\n" << app.err();
      }
      app.signal(c.sig);
      const auto code = app.wait_exit_within(30s);
      running.join();
      ASSERT_EQ(code, std::optional<int>(c.sig == SIGKILL ? -SIGKILL : 0)) << app.err();
      if (c.sig != SIGKILL) {
        EXPECT_NE(app.out().find("llama-cli run cancelled"), std::string::npos) << app.out();
        EXPECT_EQ(app.out().find("falling back to rule-based"), std::string::npos) << app.out();
      }
    }
    fs::remove(data / "bin" / "llama_sleep_ms");
    tw::test::RunningApp again(home.path(), exe, options);
    ASSERT_TRUE(again.wait_for_address()) << again.err();
    const json after = tw::test::app_answer(again, "get_meeting", json{{"id", id}});
    ASSERT_TRUE(after.is_object());
    ASSERT_TRUE(after["transcript"].is_object()) << after;
    if (std::string(c.command) == "regenerate_recap") {
      EXPECT_EQ(after["status"], "completed");
      EXPECT_EQ(after["errorMsg"], done["errorMsg"]);
      EXPECT_EQ(after["recap"]["summary"], "Local recap of the budget review.");
    } else {
      EXPECT_EQ(after["status"], "transcribed");
      EXPECT_NE(text_of(after["errorMsg"])
                    .find("Processing was interrupted (app restart) while the recap was being written. The transcript "
                          "is saved; generate the recap again, or click Retry to re-run."),
                std::string::npos)
          << after["errorMsg"];
      EXPECT_TRUE(after["recap"].is_null()) << after["recap"];
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit_within(30s), std::optional<int>(0));
  }
}

}  // namespace
