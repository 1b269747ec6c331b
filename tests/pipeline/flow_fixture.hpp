// What the processing-flow tests share: an application state over a temporary data folder
// with the engine doubles installed in its "bin" folder, settings changes, environment
// overrides and the progress record (the generated meetings are in tests/support).
#pragma once

#include "core/app_state.hpp"
#include "pipeline/flows.hpp"
#include "records/capture.hpp"
#include "records/settings.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "support/fake_whisper_runs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <regex>
#include <vector>

namespace tw::test {

namespace fs = std::filesystem;

// The last report of a finished run; its seconds depend on how busy the machine is.
inline bool is_completion_line(const std::string& line) {
  static const std::regex done(R"(done\|5\|5\|Processing complete \([0-9]+s\))");
  return std::regex_match(line, done);
}

// The largest number of runs that overlapped in time.
inline std::size_t max_concurrent(const std::vector<WhisperRun>& runs) {
  std::size_t best = 0;
  for (const auto& a : runs) {
    std::size_t n = 0;
    for (const auto& b : runs) n += (b.start_ns <= a.start_ns && a.start_ns < b.end_ns) ? 1 : 0;
    best = std::max(best, n);
  }
  return best;
}

class FlowFixture {
 public:
  FlowFixture() {
    data_dir_ = tmp_.path() / "data";
    auto built = core::new_app_state(data_dir_, {});
    if (!built) throw std::runtime_error(built.error().message());
    state_ = std::move(built->state);
    fs::create_directories(data_dir_ / "audio");
    env_.set("FAKE_WHISPER_LOG", (tmp_.path() / "whisper_runs.jsonl").string());
    env_.unset("FAKE_WHISPER_MODE");
    env_.unset("FAKE_WHISPER_SCRIPT");
    env_.unset("FAKE_WHISPER_CPU_MS_PER_SEC");
    // No account service is reachable unless a test points at one.
    env_.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
  }

  core::AppState& state() { return *state_; }
  storage::Database& db() { return *state_->db; }
  const fs::path& data_dir() const { return data_dir_; }
  fs::path bin() const { return data_dir_ / "bin"; }
  fs::path models() const { return data_dir_ / "models"; }
  fs::path audio(const std::string& name) const { return data_dir_ / "audio" / name; }
  const TempDir& tmp() const { return tmp_; }
  ScopedEnv& env() { return env_; }

  void install_program(const fs::path& program, const std::string& name) {
    fs::create_symlink(program, bin() / name);
  }
  void install_whisper() { install_program(FAKE_WHISPER_CLI, "whisper-cli"); }
  void install_model(const std::string& file = "ggml-small.en-q5_1.bin") { write_file(models() / file, "model"); }
  std::vector<WhisperRun> whisper_runs() const { return read_whisper_runs(tmp_.path() / "whisper_runs.jsonl"); }

  // Per-input behaviour of the fake recogniser (see tests/fakes/whisper_cli).
  void script_whisper(const nlohmann::json& script) {
    const auto path = tmp_.path() / "whisper_script.json";
    write_file(path, script.dump());
    env_.set("FAKE_WHISPER_SCRIPT", path.string());
  }

  void update_settings(const std::function<void(records::AppSettings&)>& change) {
    auto s = storage::load_settings(db());
    ASSERT_TRUE(s.has_value());
    change(*s);
    ASSERT_TRUE(storage::save_settings(db(), *s).has_value());
  }

  int64_t add_meeting(const fs::path& audio_path, const std::string& title = "Meeting 2024-05-02 10:00") {
    auto id = storage::create_meeting(db(), title, "2024-05-02T10:00:00Z");
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(storage::finish_meeting(db(), *id, "2024-05-02T10:30:00Z", 60.0, audio_path.string()).has_value());
    return *id;
  }

  pipeline::ProgressCallback recorder() {
    return [this](records::ProcessingProgress p) {
      std::lock_guard lock(mu_);
      progress_.push_back(std::move(p));
    };
  }
  std::vector<records::ProcessingProgress> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }
  // "step|number|total|message" per report, for whole-sequence comparisons.
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) {
      out.push_back(p.step + "|" + std::to_string(p.step_number) + "|" + std::to_string(p.total_steps) + "|" +
                    p.message);
    }
    return out;
  }
  void clear_progress() {
    std::lock_guard lock(mu_);
    progress_.clear();
  }

  // Runs SQL on a second connection to the database file (fault injection through triggers).
  void exec_sql(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir_ / "tallywick.db").c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

 private:
  TempDir tmp_;
  ScopedEnv env_;
  fs::path data_dir_;
  std::unique_ptr<core::AppState> state_;
  mutable std::mutex mu_;
  std::vector<records::ProcessingProgress> progress_;
};

}  // namespace tw::test
