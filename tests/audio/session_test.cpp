// Capture sessions: one at a time, the result fields, degraded results that still count
// what was written, and speech segments that follow a fallback.
#include "audio/session.hpp"
#include "support/capture_rig.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::audio {
namespace {

using namespace test;
using tw::test::LogCapture;
using tw::test::TempDir;
using records::AudioError;
using records::CaptureSource;

records::CaptureConfig config_for(const std::filesystem::path& p, CaptureSource source) {
  records::CaptureConfig c;
  c.output_path = p;
  c.source = source;
  c.enable_vad = true;
  c.vad_threshold = 0.5f;
  return c;
}

SessionOptions options(FakeRig& rig) {
  return SessionOptions{rig.env(), [](auto) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }};
}

void wait_virtual(FakeRig& rig, std::chrono::milliseconds t) {
  while (rig.backend->elapsed() < t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CaptureSession, OneAtATimeAndTheResultFields) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->input = constant_device("mic", 1, 16000, 0.3f, 2000);
  slow_after(rig, 2100ms);
  CaptureSessionSlot slot;
  EXPECT_FALSE(is_capturing(slot));
  EXPECT_FALSE(current_capture_info(slot).has_value());
  EXPECT_FALSE(is_loopback_silent(slot));

  auto started = start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->session_id.size(), 36u);
  EXPECT_EQ(started->session_id[14], '4');
  auto second = start_capture_session(slot, config_for(dir / "t.wav", CaptureSource::Microphone), options(rig));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Audio I/O error: A capture session is already active");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Capture already in progress"));
  EXPECT_TRUE(is_capturing(slot));
  EXPECT_EQ(current_capture_info(slot)->session_id, started->session_id);

  wait_virtual(rig, 2100ms);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->session_id, started->session_id);
  EXPECT_EQ(result->audio_path, dir / "s.wav");
  EXPECT_EQ(result->sample_rate, 16000u);
  EXPECT_FALSE(result->meeting_id.has_value());
  EXPECT_NEAR(result->duration_secs, 2.0, 0.02);
  EXPECT_EQ(result->started_at, started->started_at);
  EXPECT_GE(result->ended_at, result->started_at);
  ASSERT_EQ(result->speech_segments.size(), 1u);
  EXPECT_DOUBLE_EQ(result->speech_segments[0].first, 0.0);
  EXPECT_FALSE(is_capturing(slot));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.wav"));

  auto again = stop_capture_session(slot);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "No active capture session");
}

// Devices that deliver nothing at first (suspended): the start answers after its limit
// saying the audio does not flow yet; once it does, the session says so, and the
// recording's start is its first audio, the stop's result too.
TEST(CaptureSession, AStartWithoutAudioSaysSoUntilTheAudioFlows) {
  TempDir dir;
  FakeRig rig;
  rig.backend->input = late_device("mic", 0.3f, 8000, 9000);
  rig.backend->output = late_device("sink", 0.2f, 8000, 9000);
  slow_after(rig, kStartAnswerLimit - 100ms);
  CaptureSessionSlot slot;
  auto started = start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Both), options(rig));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->audio_flowing);
  EXPECT_GE(rig.backend->elapsed(), kStartAnswerLimit);
  auto info = current_capture_info(slot);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->audio_flowing);

  wait_virtual(rig, 8100ms);
  info = current_capture_info(slot);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->audio_flowing);
  EXPECT_GT(info->started_at, started->started_at);
  wait_virtual(rig, 9100ms);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->started_at, info->started_at);
  EXPECT_NEAR(result->duration_secs, 1.0, 0.05);
}

TEST(CaptureSession, MissingDeviceShowsOnlyAtStop) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig)));
  // The capture thread has ended on its own, yet the session counts until it is stopped.
  EXPECT_TRUE(is_capturing(slot));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->duration_secs, 0.0);
  EXPECT_TRUE(result->speech_segments.empty());
  auto ev = logs.find(log::Level::Error, "Capture thread returned error — returning degraded result");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("error"), "No audio output device found");
}

TEST(CaptureSession, FailureAfterRecordingBeganReportsTheWrittenSamples) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto mic = constant_device("mic", 1, 16000, 0.3f, 1500);
  mic.script.push_back(step(1500ms, {}, "unplugged"));
  rig.backend->input = mic;
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig)));
  wait_virtual(rig, 1500ms);
  // Give the capture thread the pass that sees the error.
  while (!logs.contains("Stream error detected")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Error, "Capture thread returned error — returning degraded result"));
  // A real recording is never mistaken for an empty one.
  EXPECT_NEAR(result->duration_secs, 1.5, 0.05);
  EXPECT_EQ(static_cast<std::uint64_t>(result->duration_secs * 16000.0),
            tw::test::read_wav(dir / "s.wav")->samples.size());
}

TEST(CaptureSession, FallbackFromProcessLoopbackKeepsSpeechDetectionForTheWholeRecording) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->output = device("sink", config(2, 48000));
  rig.backend->input = constant_device("mic", 1, 16000, 0.5f, 8000);
  slow_after(rig, 8000ms);
  CaptureSessionSlot slot;
  auto cfg = config_for(dir / "p.wav", CaptureSource::Both);
  cfg.prefer_process_loopback = true;
  cfg.target_pid = 777;
  ASSERT_TRUE(start_capture_session(slot, cfg, options(rig)));
  wait_virtual(rig, 8000ms);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains("Process loopback failed — falling back to endpoint loopback"));
  EXPECT_NEAR(result->duration_secs, 8.0, 0.1);
  // The microphone talks throughout: one segment over the whole recording, before and
  // after the fallback.
  ASSERT_EQ(result->speech_segments.size(), 1u);
  EXPECT_DOUBLE_EQ(result->speech_segments[0].first, 0.0);
  // (The last unpaired stretch is written after the VAD thread drained the ring.)
  EXPECT_NEAR(result->speech_segments[0].second, result->duration_secs, 0.6);
}

TEST(CaptureSession, DurationIsTheWrittenCountOver16000) {
  // 480,000 samples are 30 s; 16,001 are 1.0000625 s.
  EXPECT_DOUBLE_EQ(static_cast<double>(480000ull) / 16000.0, 30.0);
  TempDir dir;
  FakeRig rig;
  auto mic = device("mic", config(1, 16000));
  // 16 chunks of 1024 through the filter: the end flush brings out what the filter held
  // back, so the recording holds all 16,384 samples.
  mic.script.push_back(step(0ms, std::vector<float>(16384, 0.1f), std::nullopt));
  rig.backend->input = mic;
  slow_after(rig, 100ms);
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig)));
  wait_virtual(rig, 100ms);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_DOUBLE_EQ(result->duration_secs, 16384.0 / 16000.0);
}

// A full disk ends the recording as a lost device does: the degraded result carries the
// write error, and the duration and the header count only what reached the file.
TEST(CaptureSession, AWriteErrorEndsTheCaptureAndCountsOnlyWhatReachedTheFile) {
  for (CaptureSource source : {CaptureSource::Microphone, CaptureSource::Both}) {
    SCOPED_TRACE(source == CaptureSource::Both ? "both" : "microphone");
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->input = constant_device("mic", 1, 16000, 0.3f, 3000);
    rig.backend->output = constant_device("sink", 2, 48000, 0.2f, 3000);
    slow_after(rig, 3000ms);
    CaptureSessionSlot slot;
    std::optional<records::CaptureResult> result;
    {
      tw::test::FileSizeLimit limit(44 + 2 * 16000);
      ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", source), options(rig)));
      // The disk is full once the file reaches the limit; the thread then ends by itself.
      // A file not made yet counts as empty (file_size reports an error as the largest size).
      const auto size_now = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir / "s.wav", ec);
        return ec ? std::uintmax_t{0} : n;
      };
      while (size_now() < 44 + 2 * 16000 && rig.backend->elapsed() < 3000ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto stopped = stop_capture_session(slot);
      ASSERT_TRUE(stopped.has_value());
      result = *stopped;
    }
    auto ev = logs.find(log::Level::Error, "Capture thread returned error — returning degraded result");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("error"), "Audio I/O error: File too large (os error 27)");
    // The capture ended at the error, long before the device stopped delivering.
    EXPECT_LT(rig.backend->elapsed(), 2500ms);
    EXPECT_DOUBLE_EQ(result->duration_secs, 1.0);
    const auto bytes = tw::test::read_file(dir / "s.wav");
    ASSERT_EQ(bytes.size(), 44u + 32000u);
    std::uint32_t data_bytes;
    std::memcpy(&data_bytes, bytes.data() + 40, 4);
    EXPECT_EQ(data_bytes, 32000u);
  }
}

// A capture thread that dies without an answer (it threw) leaves audio in its file: the
// result's duration is what the file holds, so the recording is not taken for an empty one.
TEST(CaptureSession, ACaptureThreadThatDiedReportsTheAudioItsFileHolds) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->input = constant_device("mic", 1, 16000, 0.3f, 5000);
  auto* b = rig.backend.get();
  rig.backend->set_sleep_hook([b] {
    if (b->elapsed() >= 3000ms) throw std::runtime_error("driver crashed");
  });
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig)));
  wait_virtual(rig, 3000ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Error, "Capture thread panicked — returning degraded result"));
  const auto size = std::filesystem::file_size(dir / "s.wav");
  ASSERT_GT(size, 44u + 32000u);  // more than a second reached the file
  EXPECT_DOUBLE_EQ(result->duration_secs, static_cast<double>((size - 44) / 2) / 16000.0);
  // Its header now states what the file holds, for every later reader.
  const auto bytes = tw::test::read_file(dir / "s.wav");
  std::uint32_t data_bytes;
  std::memcpy(&data_bytes, bytes.data() + 40, 4);
  EXPECT_EQ(data_bytes, size - 44);
}

TEST(CaptureSession, DroppedSessionStillFinalizesItsFile) {
  TempDir dir;
  FakeRig rig;
  rig.backend->input = constant_device("mic", 1, 16000, 0.3f, 500);
  slow_after(rig, 600ms);
  {
    CaptureSessionSlot slot;
    ASSERT_TRUE(start_capture_session(slot, config_for(dir / "s.wav", CaptureSource::Microphone), options(rig)));
    wait_virtual(rig, 600ms);
  }
  const auto bytes = tw::test::read_file(dir / "s.wav");
  std::uint32_t data_bytes;
  std::memcpy(&data_bytes, bytes.data() + 40, 4);
  EXPECT_GT(data_bytes, 0u);
  EXPECT_EQ(data_bytes + 44, bytes.size());
}

}  // namespace
}  // namespace tw::audio
