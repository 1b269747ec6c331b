// The real PulseAudio backend against the test daemon: a tone played into the default
// sink and another into the microphone's sink, recorded through a capture session.
#include "audio/session.hpp"
#include "audio/wav_writer.hpp"
#include "audio_test_util.hpp"
#include "platform/audio/pulse_backend.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_audio.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace tw::audio {
namespace {

using tw::test::LogCapture;
using tw::test::TempDir;
namespace pa = tw::platform::audio;

// Skips without a server, except under scripts/test, which starts one and requires it.
#define REQUIRE_PULSE()                                                                       \
  do {                                                                                        \
    pa::PulseBackend probe;                                                                   \
    if (!probe.server_reachable()) {                                                          \
      if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable"; \
      GTEST_SKIP() << "no PulseAudio server reachable";                                       \
    }                                                                                         \
  } while (0)

using tw::test::make_tone;
using tw::test::spawn;
using tw::test::wait_for;

records::CaptureConfig both(const std::filesystem::path& out) {
  records::CaptureConfig c;
  c.output_path = out;
  c.source = records::CaptureSource::Both;
  c.enable_vad = true;
  c.vad_threshold = 0.5f;
  return c;
}

const char* mic_sink() {
  const char* s = std::getenv("TALLYWICK_PULSE_MIC_SINK");
  return s ? s : "tw_mic_sink";
}

TEST(PulseBackend, DefaultDevicesAndConfigs) {
  REQUIRE_PULSE();
  pa::PulseBackend b;
  auto in = b.default_input_device(), out = b.default_output_device();
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(out.has_value());
  auto c = b.default_config(*out);
  ASSERT_TRUE(c.has_value());
  EXPECT_GT(c->channels, 0);
  EXPECT_GT(c->sample_rate, 0u);
  EXPECT_TRUE(b.process_loopback_supported());
  EXPECT_FALSE(b.communications_endpoint_name().has_value());
  EXPECT_FALSE(b.default_config(pa::Device{"no_such_sink", "", pa::DeviceKind::Output}).has_value());
}

TEST(PulseCapture, RecordsMicrophoneAndLoopbackToneIntoThreeFiles) {
  REQUIRE_PULSE();
  TempDir dir;
  LogCapture logs;
  auto lb_tone = make_tone(dir.path(), "lb.wav", 48000, 2, 1000, 3.0);
  auto mic_tone = make_tone(dir.path(), "mic.wav", 44100, 1, 440, 3.0);
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, both(dir / "rec.wav")));
  ASSERT_TRUE(tw::test::wait_for_recorded_audio(dir / "rec.wav"));
  pid_t p1 = spawn({"paplay", lb_tone.string()});
  pid_t p2 = spawn({"paplay", "--device=" + std::string(mic_sink()), mic_tone.string()});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(wait_for(p1), 0);
  EXPECT_EQ(wait_for(p2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(logs.contains(log::Level::Error, "Capture thread returned error"));

  auto main = read_wav(dir / "rec.wav"), mic = read_wav(dir / "rec_mic.wav"), lb = read_wav(dir / "rec_lb.wav");
  ASSERT_TRUE(main && mic && lb);
  for (const auto* f : {&*main, &*mic, &*lb}) {
    EXPECT_EQ(f->sample_rate, 16000u);
    EXPECT_EQ(f->channels, 1);
    EXPECT_EQ(f->bits_per_sample, 16);
  }
  EXPECT_EQ(main->samples.size(), static_cast<std::size_t>(result->duration_secs * 16000.0 + 0.5));
  EXPECT_GT(result->duration_secs, 3.0);
  EXPECT_LT(result->duration_secs, 6.0);
  EXPECT_EQ(mic->samples.size(), main->samples.size());
  EXPECT_EQ(lb->samples.size(), main->samples.size());
  EXPECT_NEAR(test::dominant_frequency(lb->samples, 16000), 1000.0, 15.0);
  EXPECT_NEAR(test::dominant_frequency(mic->samples, 16000), 440.0, 15.0);
  EXPECT_FALSE(result->speech_segments.empty());
}

TEST(PulseCapture, RecordsOneProcessTreeThroughItsSinkInputMonitor) {
  REQUIRE_PULSE();
  TempDir dir;
  LogCapture logs;
  // Long enough that the capture, started after the player, still records over a second of it.
  auto tone = make_tone(dir.path(), "t.wav", 48000, 2, 700, 5.0);
  pid_t player = spawn({"paplay", tone.string()});
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(pa::process_tree(static_cast<std::uint32_t>(getpid())).contains(static_cast<std::uint32_t>(player)));
  CaptureSessionSlot slot;
  auto cfg = both(dir / "proc.wav");
  cfg.prefer_process_loopback = true;
  cfg.target_pid = static_cast<std::uint32_t>(getpid());  // the test's tree holds the player
  ASSERT_TRUE(start_capture_session(slot, cfg));
  EXPECT_EQ(wait_for(player), 0);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains("Using Tier 1: process-specific loopback + mic"));
  EXPECT_FALSE(logs.contains("Process loopback failed"));
  auto lb = read_wav(dir / "proc_lb.wav");
  ASSERT_TRUE(lb.has_value());
  ASSERT_GT(lb->samples.size(), 16000u);
  EXPECT_NEAR(test::dominant_frequency(lb->samples, 16000), 700.0, 15.0);
}

// A machine without a microphone: PulseAudio's default source is then the only sink's
// monitor, which must never be recorded as the user's side.
TEST(PulseCapture, AMonitorSourceIsNeverTakenAsTheMicrophone) {
  const char* server = std::getenv("TALLYWICK_PULSE_NOMIC_SERVER");
  if (!server) {
    if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server without a microphone";
    GTEST_SKIP() << "no PulseAudio server without a microphone (scripts/test-services starts one)";
  }
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  setenv("PULSE_SERVER", server, 1);
  auto backend = std::make_shared<pa::PulseBackend>();
  const bool reachable = backend->server_reachable();  // connects now, with this server
  if (previous) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  ASSERT_TRUE(reachable);
  ASSERT_TRUE(backend->default_output_device().has_value());
  EXPECT_FALSE(backend->default_input_device().has_value());

  TempDir dir;
  SessionOptions options;
  options.env.backend = backend;
  {
    LogCapture logs;
    CaptureSessionSlot slot;
    auto cfg = both(dir / "mic.wav");
    cfg.source = records::CaptureSource::Microphone;
    ASSERT_TRUE(start_capture_session(slot, cfg, options));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->duration_secs, 0.0);
    auto events = logs.find(log::Level::Error, "Capture thread returned error — returning degraded result");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("error"), "No audio output device found");
  }
  {
    // Both sides asked for: the recording goes on with the loopback alone, and no file
    // claims to hold the user's side.
    LogCapture logs;
    CaptureSessionSlot slot;
    ASSERT_TRUE(start_capture_session(slot, both(dir / "both.wav"), options));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(logs.contains("No microphone found — falling back to loopback only"));
    EXPECT_FALSE(logs.contains(log::Level::Error, "Capture thread returned error"));
    EXPECT_FALSE(std::filesystem::exists(dir / "both_mic.wav"));
    EXPECT_TRUE(read_wav(dir / "both.wav").has_value());
  }
}

}  // namespace
}  // namespace tw::audio
