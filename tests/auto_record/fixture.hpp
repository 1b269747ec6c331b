// The automatic recording under test: the command harness's application and state over a
// temporary store, capture sessions on the fake audio backend (virtual time, so a minute
// of meeting records in a moment), a fake session scan for the resume, and a fake
// processing flow that records the meetings it was called for.
#pragma once

#include "support/capture_rig.hpp"
#include "audio/meeting_detector.hpp"
#include "auto_record/auto_record.hpp"
#include "storage/settings_repo.hpp"
#include "support/command_harness.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace tw::test {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;
using namespace std::chrono_literals;

class AutoFixture {
  // Declared first so they outlive the harness: its application finishes the background
  // processing of a meeting (which calls the fake flow) only when it is destroyed.
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::int64_t> processed_;
  std::atomic<bool> fail_flow_{false};

 public:
  audio::test::FakeRig rig;
  std::shared_ptr<pa::FakeSessionSource> sessions = std::make_shared<pa::FakeSessionSource>();
  std::shared_ptr<platform::procinfo::FakeProcessTable> processes =
      std::make_shared<platform::procinfo::FakeProcessTable>();
  std::shared_ptr<platform::window_list::FakeWindowSource> windows =
      std::make_shared<platform::window_list::FakeWindowSource>();
  CommandHarness h{harness_options()};
  auto_record::AutoDetectOptions options;

  AutoFixture() {
    options.process_flow = [this](core::AppState&, std::int64_t id, const core::ProgressCallback& progress)
        -> std::expected<records::MeetingDetail, records::PipelineError> {
      progress(records::ProcessingProgress{id, "transcribing", 1, 5, "fake"});
      std::lock_guard lock(mu_);
      processed_.push_back(id);
      done_.notify_all();
      if (fail_flow_) return std::unexpected(records::PipelineError::step_failed("transcription", "engine broke"));
      return records::MeetingDetail{};
    };
  }

  core::AppState& state() { return *h.state; }
  storage::Database& db() { return *h.state->db; }
  fs::path audio_dir() const { return h.data_dir() / "audio"; }

  void send(audio::DetectorEvent e) { auto_record::handle_meeting_event(*h.app, std::move(e), options); }

  // The microphone delivers `ms` of a constant level at 16 kHz mono (the recording's own
  // format, so the recording holds exactly that many samples).
  void mic_for(int ms, float level = 0.3f) {
    rig.backend->input = audio::test::constant_device("mic", 1, 16000, level, ms);
    streams_before_ = rig.backend->streams_started();
    audio::test::slow_after(rig, std::chrono::milliseconds(ms));
  }
  // Exactly `samples` samples, in one block.
  void mic_samples(std::size_t samples) {
    pa::FakeDevice d = audio::test::device("mic", audio::test::config(1, 16000));
    d.script.push_back(audio::test::step(0ms, std::vector<float>(samples, 0.3f), std::nullopt));
    rig.backend->input = d;
    streams_before_ = rig.backend->streams_started();
    audio::test::slow_after(rig, 10ms);
  }
  // Waits until the running capture has taken everything the microphone delivered.
  void wait_recorded() {
    while (rig.backend->streams_started() <= streams_before_ || !rig.backend->all_delivered())
      std::this_thread::sleep_for(1ms);
    const auto until = rig.backend->elapsed() + 300ms;
    while (rig.backend->elapsed() < until) std::this_thread::sleep_for(1ms);
    streams_before_ = rig.backend->streams_started();
  }

  void set(std::string_view key, std::string_view json) { ASSERT_TRUE(storage::set_setting(db(), key, json)); }

  bool capturing() { return audio::is_capturing(state().recorder.session()); }
  std::string session_id() {
    auto info = audio::current_capture_info(state().recorder.session());
    return info ? info->session_id : std::string();
  }
  // A manual recording, as start_capture makes one.
  std::string start_manual(const std::string& name = "manual.wav") {
    records::CaptureConfig c;
    c.output_path = audio_dir() / name;
    c.source = records::CaptureSource::Microphone;
    auto started = audio::start_capture_session(state().recorder.session(), c, state().recorder.options);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return started ? started->session_id : std::string();
  }

  // The files of the audio folder, by name.
  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio_dir(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  // The one automatic recording's main file (its capture thread creates it: waits a moment
  // for it to appear).
  fs::path recording() const {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& name : files())
        if (name.starts_with("meeting_") && name.ends_with(".wav") && !name.ends_with("_mic.wav") &&
            !name.ends_with("_lb.wav"))
          return audio_dir() / name;
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }

  std::vector<std::string> names(std::string_view prefix = "auto-recording") {
    std::vector<std::string> out;
    for (const auto& e : h.events())
      if (e.name.starts_with(prefix)) out.push_back(e.name);
    return out;
  }

  // The payloads of event `name` as sent (key order kept), in order.
  std::vector<std::string> raw(std::string_view name) {
    while (auto frame = core::EventHub::next_frame(*raw_, std::chrono::milliseconds(0))) frames_.push_back(*frame);
    std::vector<std::string> out;
    const std::string head = "event: " + std::string(name) + "\ndata: ";
    for (const auto& f : frames_)
      if (f.starts_with(head)) out.push_back(f.substr(head.size(), f.size() - head.size() - 2));
    return out;
  }

  std::vector<std::int64_t> processed() {
    std::lock_guard lock(mu_);
    return processed_;
  }
  // Waits for the fake flow to have run `n` times.
  bool wait_processed(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [&] { return processed_.size() >= n; });
  }
  void fail_flow() { fail_flow_ = true; }

  // SQL on a second connection (fault injection through triggers, and read-backs).
  void exec_sql(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // The rows of a query, columns joined with '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* conn = nullptr;
    if (sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &conn) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i) row += '|';
          auto* t = sqlite3_column_text(st, i);
          row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  std::vector<std::string> usage() { return rows("SELECT event_type, metadata FROM telemetry_events ORDER BY id"); }

  // A meeting application's audio for the resume's scan: `app` playing from `pid` with a
  // microphone session of the same application.
  void meeting_audio(std::uint32_t pid, const std::string& exe) {
    processes->add(pid, exe);
    pa::AudioSessionInfo s;
    s.pid = pid;
    s.instance_id = "s" + std::to_string(pid);
    sessions->set_render(pa::EndpointRole::Console, std::vector{s});
    sessions->set_capture(pa::EndpointRole::Console, std::vector{s});
  }
  void no_meeting_audio() {
    sessions->set_render(pa::EndpointRole::Console, std::vector<pa::AudioSessionInfo>{});
    sessions->set_capture(pa::EndpointRole::Console, std::vector<pa::AudioSessionInfo>{});
  }

 private:
  CommandHarness::Options harness_options() {
    CommandHarness::Options o;
    o.prepare = [this](core::AppState& s) {
      s.recorder.options = audio::SessionOptions{rig.env(), [](auto) { std::this_thread::sleep_for(1ms); }};
      s.meeting_scanner =
          std::make_shared<audio::MeetingScanner>(audio::DetectorPlatform{sessions, processes, windows});
      ASSERT_TRUE(storage::set_setting(*s.db, "capture_source", "\"microphone\""));
      ASSERT_TRUE(storage::set_setting(*s.db, "telemetry_enabled", "true"));
    };
    return o;
  }

  int streams_before_ = 0;
  std::shared_ptr<core::EventHub::Subscriber> raw_ = h.app->events().subscribe();
  std::vector<std::string> frames_;
};

}  // namespace tw::test
