// The recorder under test: a Recorder over a temporary store, its sessions recording on the
// fake audio backend (virtual time, so a minute of microphone records in a moment), and
// sessions placed in its slot as a recording that has already ended leaves them.
#pragma once

#include "audio/session.hpp"
#include "platform/audio/fake_backend.hpp"
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "support/ended_recording.hpp"
#include "support/temp_dir.hpp"
#include "wav/wav.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;
using namespace std::chrono_literals;

// 2024-05-02T10:00:00Z.
inline const records::UtcTime kSessionStart{std::chrono::seconds(1714644000)};

// What a stop tells the user, as the page shows it.
inline const std::string kTooQuick =
    "Recording stopped too quickly — no audio was captured. Let the recording run for at least a few seconds before "
    "stopping.";
inline const std::string kNoAudio =
    "Recording failed — no audio was captured. The audio device may have disconnected or no sound was playing during "
    "the recording.";
inline const std::string kAutoTooShort = "Recording was too short to be a meeting — discarded as likely notification sound.";
inline const std::string kNoRemoteSpeech = "No remote speech detected — discarded as likely notification or device event.";
inline const std::string kCreateFailed =
    "Recording saved to disk but database write failed: Database error: injected. Restart the app to recover the "
    "meeting.";
inline const std::string kAlreadyActive = "Audio I/O error: A capture session is already active";
inline const std::string kFinishFailed =
    "Recording saved to disk but could not be finalized: Database error: injected. Restart the app to recover the "
    "meeting.";

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    auto opened = storage::open_database(dir_ / "data");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (opened) db_ = std::move(*opened);
    auto* b = backend.get();
    recorder.options = audio::SessionOptions{
        audio::CaptureEnv{backend, [b] { return b->now(); }, [b](std::chrono::milliseconds d) { b->sleep(d); }, {}},
        [](auto) { std::this_thread::sleep_for(1ms); }};
    fs::create_directories(audio_dir());
  }
  ~RecorderTest() override { (void)audio::stop_capture_session(recorder.session()); }

  storage::Database& db() { return *db_; }
  fs::path audio_dir() const { return db_->audio_dir(); }

  void exec(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }
  std::int64_t rows() {
    auto conn = storage::lock_connection(db());
    return conn->query_int64("SELECT COUNT(*) FROM meetings").value_or(-1);
  }
  std::size_t parked() { return recorder.parked().lock()->size(); }
  bool flags_clear() { return !recorder.automatic_running() && !recorder.warmup_running(); }
  std::string session_id() {
    auto info = audio::current_capture_info(recorder.session());
    return info ? info->session_id : std::string();
  }

  // A session that has ended its recording into `path` after `samples` samples: stopping
  // it yields exactly that duration, whatever the file holds.
  std::string place_session(const fs::path& path, std::uint64_t samples) {
    return place_ended_session(recorder, path, samples, kSessionStart);
  }
  // The files of a two-source recording: main of `bytes` (none when absent), the per-source
  // files, the loopback side four seconds of a square wave or of silence.
  void write_recording(const fs::path& main, std::optional<std::size_t> bytes, bool lb_speech) {
    if (bytes) write_file(main, std::string(*bytes, '\x01'));
    write_file(companion(main, "_mic.wav"), std::string(500, '\x02'));
    auto w = wav::Writer::create(companion(main, "_lb.wav"));
    ASSERT_TRUE(w);
    const std::int16_t amplitude = lb_speech ? 3000 : 0;
    for (int i = 0; i < 4 * 16000; ++i)
      ASSERT_TRUE(w->write((i / 20) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude)));
    ASSERT_TRUE(w->finalize());
  }
  static fs::path companion(const fs::path& main, const std::string& suffix) {
    return main.parent_path() / (main.stem().string() + suffix);
  }

  // The microphone delivers `ms` of a constant level at 16 kHz mono (the recording's own
  // format, so the recording holds exactly that many samples).
  void mic_for(int ms) {
    pa::FakeDevice d;
    d.name = "mic";
    d.config = pa::StreamConfig{1, 16000, "f32", 0};
    const int blocks = ms / 10;
    d.generator = [blocks](std::uint64_t i, std::vector<float>& out) {
      if (i >= static_cast<std::uint64_t>(blocks)) return false;
      out.assign(160, 0.3f);
      return true;
    };
    backend->input = d;
    streams_before_ = backend->streams_started();
    // Past the script the virtual clock slows to real time, so that a wait for the end of
    // the delivery does not race through minutes of silence. The clock runs on from the
    // recordings before: the script starts now.
    auto* b = backend.get();
    const auto t = backend->elapsed() + std::chrono::milliseconds(ms);
    backend->set_sleep_hook([b, t] {
      if (b->elapsed() >= t) std::this_thread::sleep_for(1ms);
    });
  }
  // Waits until the running capture has taken everything the microphone delivered.
  void wait_recorded() {
    while (backend->streams_started() <= streams_before_ || !backend->all_delivered()) std::this_thread::sleep_for(1ms);
    const auto until = backend->elapsed() + 300ms;
    while (backend->elapsed() < until) std::this_thread::sleep_for(1ms);
    streams_before_ = backend->streams_started();
  }
  // Meeting detection's capture configuration: a new timed file of the audio folder, the
  // microphone only.
  records::CaptureConfig automatic_config() {
    records::CaptureConfig c;
    c.output_path = recording_files::free_timed_path(audio_dir(), recording_files::unix_ms_now());
    c.source = records::CaptureSource::Microphone;
    c.target_pid = 7;
    return c;
  }
  // A manual recording's configuration, as the page sends it.
  static records::CaptureConfig manual_config(const std::string& name) {
    records::CaptureConfig c;
    c.output_path = name;
    c.source = records::CaptureSource::Microphone;
    return c;
  }

  std::shared_ptr<pa::FakeBackend> backend = std::make_shared<pa::FakeBackend>();

 private:
  TempDir dir_;
  storage::DatabasePtr db_;
  int streams_before_ = 0;

 protected:
  // Declared last: its sessions end before the store and the folder go.
  recorder::Recorder recorder;
};

}  // namespace tw::test
