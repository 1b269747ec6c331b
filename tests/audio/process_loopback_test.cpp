// Per-process loopback: the probe and the fallback that keeps the recording, the silence
// flag, the microphone degrade, packet decoding and the activation errors.
#include "audio/conversion.hpp"
#include "audio/process_loopback.hpp"
#include "audio/session.hpp"
#include "wav/wav.hpp"
#include "support/capture_rig.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tw::audio {
namespace {

using namespace test;
using tw::test::LogCapture;
using tw::test::TempDir;
using records::AudioError;

struct Run {
  CaptureOutcome outcome;
  std::size_t ring_samples = 0;
  bool silent = false;
};

Run run_tier1(FakeRig& rig, const std::filesystem::path& path) {
  auto [prod, cons] = new_vad_ring_buffer();
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto running = std::shared_ptr<std::atomic<bool>>(&rig.running, [](auto*) {});
  CaptureThreadArgs args{rig.env(), path, 4242u, running, prod, silent, true, records::CaptureSource::Both};
  Run r{capture_thread_main(args)};
  std::int16_t buf[4096];
  std::size_t n;
  while ((n = cons.pop(buf)) > 0) r.ring_samples += n;
  r.silent = silent->load();
  return r;
}

TEST(ProcessLoopback, NoFramesWithinTheProbeFallsBackAndKeepsTheRecording) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->output = device("sink", config(2, 48000));
  rig.backend->input = constant_device("mic", 1, 16000, 0.5f, 8000);
  rig.stop_at(8000ms);
  auto r = run_tier1(rig, dir / "p.wav");
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Error, "No process loopback frames within probe window"));
  auto fb = logs.find(log::Level::Warn, "Process loopback failed — falling back to endpoint loopback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].field("error"),
            "Process loopback for PID 4242 produced no audio frames within the probe window — likely capturing the "
            "wrong process tree");
  // The five seconds recorded before the fallback stay in the files, followed by the
  // fallback's three seconds, and the VAD ring saw all of it.
  auto main = samples_of(dir / "p.wav"), mic = samples_of(dir / "p_mic.wav"), lb = samples_of(dir / "p_lb.wav");
  EXPECT_NEAR(static_cast<double>(main.size()), 8 * 16000.0, 1500.0);
  EXPECT_EQ(main.size(), *r.outcome);
  EXPECT_EQ(mic.size(), main.size());
  EXPECT_EQ(lb.size(), main.size());
  EXPECT_EQ(r.ring_samples, main.size());
  EXPECT_EQ(mic[16000], convert_to_i16(0.5));
}

TEST(ProcessLoopback, SilenceFlagGoesOnAfterThreeQuietDiagnosticsAndOffWhenAudioResumes) {
  for (bool resumes : {false, true}) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->input = constant_device("mic", 1, 16000, 0.1f, 40000);
    add_packets(*rig.backend, 0, 2000, 0.2f);
    if (resumes) add_packets(*rig.backend, 30000, 32000, 0.2f);
    rig.stop_at(36000ms);
    auto r = run_tier1(rig, dir / "p.wav");
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(logs.find(log::Level::Error, "Process loopback silent for ≥15s — flagged for frontend warning").size(), 1u);
    EXPECT_GE(logs.find(log::Level::Warn, "No process loopback audio in last 5s — target process may be silent").size(), 3u);
    EXPECT_EQ(logs.contains("Process loopback audio resumed — clearing silence flag"), resumes);
    EXPECT_EQ(r.silent, !resumes);
    EXPECT_FALSE(logs.contains("falling back"));
  }
}

TEST(ProcessLoopback, MicrophoneErrorSwitchesToLoopbackOnly) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto mic = constant_device("mic", 1, 16000, 0.1f, 3000);
  mic.script.push_back(step(1000ms, {}, "mic unplugged"));
  rig.backend->input = mic;
  add_packets(*rig.backend, 0, 3000, 0.4f);
  rig.stop_at(3000ms);
  auto r = run_tier1(rig, dir / "p.wav");
  ASSERT_TRUE(r.outcome.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Error, "Microphone stream error: mic unplugged"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Mic stream error — continuing with loopback only"));
  auto main = samples_of(dir / "p.wav"), lb = samples_of(dir / "p_lb.wav"), m = samples_of(dir / "p_mic.wav");
  ASSERT_EQ(lb.size(), main.size());
  ASSERT_EQ(m.size(), main.size());
  // Loopback-only from then on: unhalved in the main file, silence in the mic file.
  EXPECT_EQ(main[main.size() - 2000], lb[lb.size() - 2000]);
  EXPECT_EQ(main[main.size() - 2000], convert_to_i16(0.4));
  EXPECT_EQ(m[m.size() - 2000], 0);
}

TEST(ProcessLoopback, PacketDecoding) {
  struct Case {
    std::uint16_t bits;
    std::int16_t value16;
    bool silent;
    std::int16_t expected;
    const char* warn;
  } cases[] = {{16, -32768, false, -32767, nullptr},
               {16, 16384, false, convert_to_i16(16384 / 32767.0), nullptr},
               {16, 16384, true, 0, nullptr},
               {24, 1000, false, 0, "Unsupported loopback sample format — treating as silence"}};
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->loopback_format = pa::LoopbackFormat{1, 16000, c.bits};
    for (int t = 0; t < 2000; t += 10) {
      pa::FakePacketStep s;
      s.at = std::chrono::milliseconds(t);
      s.packet.frames = 160;
      s.packet.silent = c.silent;
      s.packet.data.resize(160 * (c.bits / 8));
      for (int i = 0; i < 160 && c.bits == 16; ++i) std::memcpy(s.packet.data.data() + 2 * i, &c.value16, 2);
      rig.backend->loopback_script.push_back(std::move(s));
    }
    rig.stop_at(2000ms);
    auto r = run_tier1(rig, dir / "p.wav");
    ASSERT_TRUE(r.outcome.has_value());
    auto lb = samples_of(dir / "p_lb.wav");
    ASSERT_GT(lb.size(), 20000u);
    EXPECT_EQ(lb[10000], c.expected) << c.bits;
    EXPECT_TRUE(logs.contains(log::Level::Warn, "No microphone found — process loopback only mode"));
    if (c.warn) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, c.warn));
    }
  }
}

TEST(ProcessLoopback, ReadErrorsAreLoggedAndTheCaptureGoesOn) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  add_packets(*rig.backend, 0, 1000, 0.3f);
  pa::FakePacketStep bad;
  bad.at = 500ms;
  bad.error = "device busy";
  rig.backend->loopback_script.insert(rig.backend->loopback_script.begin() + 50, bad);
  rig.stop_at(1500ms);
  auto r = run_tier1(rig, dir / "p.wav");
  ASSERT_TRUE(r.outcome.has_value());
  auto ev = logs.find(log::Level::Warn, "Process loopback GetBuffer error");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("error"), "device busy");
  EXPECT_NEAR(static_cast<double>(*r.outcome), 16000.0, 300.0);
}

TEST(ProcessLoopback, ActivationFailuresAndUnsupportedServerUseEndpointLoopback) {
  struct Case {
    const char* name;
    std::function<void(pa::FakeBackend&)> setup;
    const char* log;
  } cases[] = {
      {"activation", [](pa::FakeBackend& b) { b.activation_error = "denied"; },
       "Process loopback activation failed for PID 4242: Activation: denied"},
      {"start", [](pa::FakeBackend& b) { b.loopback_start_error = "no stream"; },
       "Process loopback activation failed for PID 4242: Start: no stream"},
      {"unsupported", [](pa::FakeBackend& b) { b.loopback_supported = false; },
       "Process loopback not supported by the audio server — using endpoint loopback"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->output = constant_device("sink", 2, 48000, 0.2f, 1000);
    rig.backend->input = constant_device("mic", 1, 16000, 0.2f, 1000);
    c.setup(*rig.backend);
    rig.stop_at(1200ms);
    auto r = run_tier1(rig, dir / "p.wav");
    ASSERT_TRUE(r.outcome.has_value()) << c.name;
    EXPECT_TRUE(logs.any_text_contains(c.log)) << c.name;
    EXPECT_TRUE(logs.contains("Dual capture finalized")) << c.name;
    EXPECT_GT(*r.outcome, 14000u) << c.name;
  }
}

}  // namespace
}  // namespace tw::audio
