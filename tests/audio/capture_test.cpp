// Single-endpoint and dual capture on the scripted backend: conversion counts, the
// diagnostics, degrade paths, excess flushes, the communications source and error rows.
#include "audio/capture.hpp"
#include "audio/conversion.hpp"
#include "wav/wav.hpp"
#include "support/capture_rig.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <numeric>

namespace tw::audio {
namespace {

using namespace test;
using tw::test::LogCapture;
using tw::test::TempDir;
using records::AudioError;
using records::CaptureSource;
namespace fs = std::filesystem;

std::size_t drain(RingConsumer& c) {
  std::int16_t buf[4096];
  std::size_t n = 0, got;
  while ((got = c.pop(buf)) > 0) n += got;
  return n;
}

TEST(SingleCapture, StereoMicrophoneIsDownmixedResampledAndOfferedToTheRing) {
  TempDir dir;
  FakeRig rig;
  rig.backend->input = tone_device("mic", 2, 48000, 440.0, 0.5, 2000);
  rig.stop_at(2500ms);
  auto [prod, cons] = new_vad_ring_buffer();
  auto r = run_capture_thread(rig.env(), dir / "m.wav", rig.running, prod, CaptureSource::Microphone);
  ASSERT_TRUE(r.has_value());
  // Two seconds at 16 kHz, less the filter's start-up, plus the end flush of the last chunk.
  EXPECT_NEAR(static_cast<double>(*r), 32000.0, 140.0);
  auto s = samples_of(dir / "m.wav");
  EXPECT_EQ(s.size(), *r);
  EXPECT_EQ(drain(cons), *r);
  EXPECT_NEAR(dominant_frequency(s, 16000), 440.0, 10.0);
  EXPECT_FALSE(fs::exists(dir / "m_mic.wav"));
}

TEST(SingleCapture, SilentLoopbackWarnsEveryDiagnosticAndWritesAnEmptyFile) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->output = device("sink", config(2, 48000));
  rig.stop_at(11000ms);
  auto r = run_capture_thread(rig.env(), dir / "l.wav", rig.running, RingProducer(), CaptureSource::Loopback);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fs::file_size(dir / "l.wav"), 44u);
  EXPECT_EQ(logs.find(log::Level::Warn, "No audio data received from loopback device after 5+ seconds").size(), 2u);
  EXPECT_EQ(logs.find("Capture diagnostic (loopback)").size(), 2u);
  EXPECT_TRUE(logs.contains("Using OUTPUT device (loopback mode)"));
}

TEST(SingleCapture, StreamErrorEndsWithDeviceDisconnectedAndKeepsWhatWasWritten) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto dev = constant_device("mic", 1, 16000, 0.5f, 1000);
  dev.script.push_back(step(1500ms, {}, "unplugged"));
  rig.backend->input = dev;
  auto r = run_capture_thread(rig.env(), dir / "m.wav", rig.running, RingProducer(), CaptureSource::Microphone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, AudioError::device_disconnected());
  EXPECT_GT(r.error().samples_written, 15000u);
  EXPECT_EQ(samples_of(dir / "m.wav").size(), r.error().samples_written);
  EXPECT_TRUE(logs.contains(log::Level::Error, "FakeHost stream error: unplugged"));
  EXPECT_EQ(logs.find("Stream error detected, stopping capture")[0].field("error"), "unplugged");
  EXPECT_EQ(rig.backend->streams_released(), 1);
}

TEST(SingleCapture, IncompleteFrameIsDroppedWithAWarning) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto dev = device("mic", config(2, 48000));
  dev.script.push_back(step(0ms, std::vector<float>(1001, 0.1f), std::nullopt));
  rig.backend->input = dev;
  rig.stop_at(100ms);
  auto r = run_capture_thread(rig.env(), dir / "m.wav", rig.running, RingProducer(), CaptureSource::Microphone);
  ASSERT_TRUE(r.has_value());
  auto ev = logs.find(log::Level::Warn, "Incomplete audio frame from microphone — dropping 1 trailing samples");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("channels"), "2");
  // 500 frames at 48 kHz, all in the end flush: ceil(500 / 3) samples.
  EXPECT_EQ(*r, 167u);
}

TEST(SingleCapture, StopBeforeTheLoopGivesAFinalizedEmptyFile) {
  TempDir dir;
  FakeRig rig;
  rig.backend->input = constant_device("mic", 1, 16000, 0.5f, 1000);
  rig.running = false;
  auto r = run_capture_thread(rig.env(), dir / "m.wav", rig.running, RingProducer(), CaptureSource::Microphone);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fs::file_size(dir / "m.wav"), 44u);
}

TEST(SingleCapture, OpeningErrors) {
  struct Case {
    const char* name;
    std::function<void(pa::FakeBackend&)> setup;
    bool bad_path;
    CaptureSource source;
    AudioError expected;
    const char* log;
  };
  const auto io_invalid = AudioError(records::IoError::custom(records::IoError::Kind::InvalidInput,
                                                              "CaptureSource::Both must use run_dual_capture_thread"));
  std::vector<Case> cases = {
      {"both", [](auto&) {}, false, CaptureSource::Both, io_invalid, nullptr},
      {"no device", [](auto&) {}, false, CaptureSource::Microphone, AudioError::no_output_device(), nullptr},
      {"config",
       [](pa::FakeBackend& b) {
         b.input = device("mic", config(1, 16000));
         b.input->config_error = "busy";
       },
       false, CaptureSource::Microphone, AudioError::no_output_device(), "Failed to get default config: busy"},
      {"zero channels", [](pa::FakeBackend& b) { b.input = device("mic", config(0, 16000)); }, false,
       CaptureSource::Microphone, AudioError::no_output_device(), "Failed to get default config"},
      {"build",
       [](pa::FakeBackend& b) {
         b.output = device("sink", config(2, 48000));
         b.output->build_error = "no monitor";
       },
       false, CaptureSource::Loopback, AudioError::no_output_device(), "Failed to build input stream: no monitor"},
      {"start",
       [](pa::FakeBackend& b) {
         b.input = device("mic", config(1, 16000));
         b.input->start_error = "refused";
       },
       false, CaptureSource::Microphone, AudioError::device_disconnected(), "Failed to start stream: refused"},
  };
  for (auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    c.setup(*rig.backend);
    auto r = run_capture_thread(rig.env(), dir / "m.wav", rig.running, RingProducer(), c.source);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().error, c.expected) << c.name;
    EXPECT_EQ(r.error().samples_written, 0u);
    if (c.log) {
      EXPECT_TRUE(logs.contains(log::Level::Error, c.log)) << c.name;
    }
  }
  // The WAV file cannot be created.
  TempDir dir;
  FakeRig rig;
  rig.backend->input = device("mic", config(1, 16000));
  auto r = run_capture_thread(rig.env(), dir / "no" / "m.wav", rig.running, RingProducer(), CaptureSource::Microphone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.kind, AudioError::Kind::Io);
  EXPECT_NE(r.error().error.message().find("No such file or directory"), std::string::npos);
}

// ---------------------------------------------------------------------------------------

TEST(DualCapture, MixesPairsAndKeepsThreeAlignedFiles) {
  TempDir dir;
  FakeRig rig;
  rig.backend->output = tone_device("sink", 2, 48000, 500.0, 0.4, 3000);
  rig.backend->input = tone_device("mic", 1, 44100, 1000.0, 0.4, 3000);
  rig.stop_at(3500ms);
  auto [prod, cons] = new_vad_ring_buffer();
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, prod);
  ASSERT_TRUE(r.has_value());
  auto main = samples_of(dir / "d.wav"), mic = samples_of(dir / "d_mic.wav"), lb = samples_of(dir / "d_lb.wav");
  EXPECT_NEAR(static_cast<double>(main.size()), 48000.0, 200.0);
  ASSERT_EQ(main.size(), *r);
  ASSERT_EQ(mic.size(), main.size());
  ASSERT_EQ(lb.size(), main.size());
  EXPECT_EQ(drain(cons), *r);
  // Paired samples are averaged; the last few hundred are the two sides' end flushes,
  // written unmixed.
  for (std::size_t i = 0; i + 400 < main.size(); i += 97) {
    EXPECT_NEAR(main[i], (static_cast<int>(lb[i]) + mic[i]) / 2.0, 1.5) << i;
  }
  EXPECT_NEAR(dominant_frequency(lb, 16000), 500.0, 10.0);
  EXPECT_NEAR(dominant_frequency(mic, 16000), 1000.0, 10.0);
}

// A server slow to answer each start: both sides begin at the same moment, one (the
// slowest) answer after the start, so neither misses what was said while the other's
// start was being answered.
TEST(DualCapture, BothStreamsStartTogether) {
  TempDir dir;
  FakeRig rig;
  rig.backend->output = constant_device("sink", 2, 48000, 0.2f, 1000);
  rig.backend->input = constant_device("mic", 1, 16000, 0.2f, 1000);
  rig.backend->output->start_latency = 40ms;
  rig.backend->input->start_latency = 60ms;
  rig.stop_at(1500ms);
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
  ASSERT_TRUE(r.has_value());
  const auto starts = rig.backend->start_times();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].second, 60ms) << starts[0].first;
  EXPECT_EQ(starts[1].second, 60ms) << starts[1].first;
}

// A loopback that delivers nothing (nothing plays): the microphone is written alone at full
// scale, the loopback's file holds silence, and the log says so once, not every half second.
TEST(DualCapture, SilentLoopbackWritesTheMicAloneAndPadsTheLoopbackFile) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  rig.backend->output = device("sink", config(2, 48000));
  rig.backend->input = constant_device("mic", 1, 16000, 0.5f, 2000);
  rig.stop_at(2500ms);
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
  ASSERT_TRUE(r.has_value());
  auto told = logs.find(log::Level::Warn, "No loopback audio — writing the microphone alone");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].field("source"), "mic");
  auto main = samples_of(dir / "d.wav"), mic = samples_of(dir / "d_mic.wav"), lb = samples_of(dir / "d_lb.wav");
  EXPECT_EQ(main, mic);
  ASSERT_EQ(lb.size(), main.size());
  EXPECT_TRUE(std::all_of(lb.begin(), lb.end(), [](auto v) { return v == 0; }));
  // Full scale up to the microphone's end (the very last samples are the filter's
  // response to the end of the signal).
  ASSERT_GT(main.size(), 200u);
  EXPECT_NEAR(static_cast<double>(main.size()), 32000.0, 200.0);
  EXPECT_EQ(main[main.size() - 200], convert_to_i16(0.5));
}

// Half a second of loopback delivered at once while the microphone gives nothing: all of it
// goes into the files alone, at full scale, the microphone's file padded.
TEST(DualCapture, ALoopbackWhosePartnerGivesNothingIsWrittenAlone) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto sink = device("sink", config(1, 16000));
  sink.script.push_back(step(0ms, std::vector<float>(9216, 0.25f), std::nullopt));
  rig.backend->output = sink;
  rig.backend->input = device("mic", config(1, 16000));
  rig.stop_at(50ms);
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
  ASSERT_TRUE(r.has_value());
  auto ev = logs.find(log::Level::Warn, "No microphone audio — writing the loopback alone");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("source"), "loopback");
  const auto main = samples_of(dir / "d.wav"), lb = samples_of(dir / "d_lb.wav"), mic = samples_of(dir / "d_mic.wav");
  EXPECT_EQ(main.size(), 9216u);
  EXPECT_EQ(main, lb);
  EXPECT_EQ(main[4000], convert_to_i16(0.25));
  EXPECT_TRUE(std::all_of(mic.begin(), mic.end(), [](auto v) { return v == 0; }));
}

// A microphone with 200 ms of latency: each 200 ms block of its audio arrives at the end of
// the time it covers.
pa::FakeDevice late_mic(float value, int total_ms) {
  auto d = device("mic", config(1, 16000));
  for (int at = 200; at <= total_ms; at += 200)
    d.script.push_back(step(std::chrono::milliseconds(at), std::vector<float>(3200, value), std::nullopt));
  return d;
}

std::size_t nonzero(const std::vector<std::int16_t>& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](auto v) { return v != 0; }));
}

std::size_t first_nonzero(const std::vector<std::int16_t>& s) {
  return static_cast<std::size_t>(std::find_if(s.begin(), s.end(), [](auto v) { return v != 0; }) - s.begin());
}

// A side that begins late goes into the files at the time it was heard, not next to the
// other side's audio still queued for pairing; the side that was there all along is kept
// whole, alone until its partner begins.
TEST(DualCapture, ASideThatBeginsLateIsPlacedAtTheTimeItWasHeard) {
  struct Case {
    const char* name;
    bool loopback_late;
  };
  for (const Case& c : {Case{"loopback late", true}, Case{"microphone late", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeRig rig;
    // Its first block, delivered at 1.5 s, holds the 10 ms before.
    rig.backend->output = c.loopback_late ? late_device("sink", 0.25f, 1500, 3000)
                                          : constant_device("sink", 1, 16000, 0.25f, 3000);
    rig.backend->input = c.loopback_late ? constant_device("mic", 1, 16000, 0.5f, 3000)
                                         : late_device("mic", 0.5f, 1500, 3000);
    rig.stop_at(3500ms);
    auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
    ASSERT_TRUE(r.has_value());
    const auto main = samples_of(dir / "d.wav"), mic = samples_of(dir / "d_mic.wav"), lb = samples_of(dir / "d_lb.wav");
    const auto& late = c.loopback_late ? lb : mic;
    const auto& early = c.loopback_late ? mic : lb;
    EXPECT_NEAR(static_cast<double>(first_nonzero(late)), 1490.0 * 16, 160.0);
    EXPECT_LE(first_nonzero(early), 160u);
    EXPECT_GE(nonzero(early), 2950u * 16);
    ASSERT_EQ(main.size(), early.size());
    // Alone at full scale before, mixed after.
    const std::int16_t alone = convert_to_i16(c.loopback_late ? 0.5 : 0.25);
    EXPECT_EQ(main[1000 * 16], alone);
    EXPECT_NEAR(main[2000 * 16], convert_to_i16(0.375), 1.5);
  }
}

// The audio of [from_ms, to_ms) of a 16 kHz side: a low hum throughout (so that silence
// shows) and a 1 kHz beep at 3.0 s and at 7.0 s (so that a moment shows where it went).
std::vector<float> hummed(int from_ms, int to_ms) {
  std::vector<float> out;
  for (int i = from_ms * 16; i < to_ms * 16; ++i) {
    const double t = i / 16000.0;
    const bool beep = (t >= 3.0 && t < 3.1) || (t >= 7.0 && t < 7.1);
    out.push_back(static_cast<float>(0.1 + (beep ? 0.4 * std::sin(2 * std::numbers::pi * 1000 * t) : 0.0)));
  }
  return out;
}

// Where the beeps begin in a recording, in ms, and the ms of it without the hum.
struct HeardInFile {
  std::vector<int> beeps_ms;
  int silent_ms = 0;
};

HeardInFile heard_in(const std::vector<std::int16_t>& s) {
  HeardInFile h;
  bool in_beep = false;
  for (std::size_t i = 0; i + 160 <= s.size(); i += 160) {
    const std::vector<std::int16_t> w(s.begin() + i, s.begin() + i + 160);
    const bool beep = tone_power(w, 16000, 1000) > 1.0;
    if (beep && !in_beep) h.beeps_ms.push_back(static_cast<int>(i / 16));
    in_beep = beep;
    const double mean = std::accumulate(w.begin(), w.end(), 0.0) / 160 / 32767;
    if (!beep && mean < 0.05) h.silent_ms += 10;
  }
  return h;
}

// The capture thread held for 5 s (the program stopped): the loopback's backlog comes at
// the resume, the microphone's a pass later in one piece. Both are late, not missing: each
// side's beeps sit at their times in its file, and no silence comes between.
TEST(DualCapture, ABacklogDeliveredAfterAStallGoesInAtItsTimes) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto sink = device("sink", config(1, 16000));
  for (int t = 0; t < 8000; t += 10) sink.script.push_back(step(std::chrono::milliseconds(t + 10), hummed(t, t + 10), std::nullopt));
  auto mic = device("mic", config(1, 16000));
  for (int t = 0; t < 1000; t += 10) mic.script.push_back(step(std::chrono::milliseconds(t + 10), hummed(t, t + 10), std::nullopt));
  mic.script.push_back(step(6010ms, hummed(1000, 6010), std::nullopt));
  for (int t = 6010; t < 8000; t += 10) mic.script.push_back(step(std::chrono::milliseconds(t + 10), hummed(t, t + 10), std::nullopt));
  rig.backend->output = sink;
  rig.backend->input = mic;
  rig.stop_at(8000ms);
  auto env = rig.env();
  bool held = false;
  auto* b = rig.backend.get();
  env.sleep = [b, &held](std::chrono::milliseconds d) {
    if (!held && b->elapsed() >= 1000ms) {
      held = true;
      d = 5000ms;
    }
    b->sleep(d);
  };
  auto r = run_dual_capture_thread(env, dir / "d.wav", rig.running, RingProducer());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(held);
  for (const char* file : {"d_lb.wav", "d_mic.wav", "d.wav"}) {
    SCOPED_TRACE(file);
    const auto h = heard_in(samples_of(dir / file));
    ASSERT_EQ(h.beeps_ms.size(), 2u);
    EXPECT_NEAR(h.beeps_ms[0], 3000, 20);
    EXPECT_NEAR(h.beeps_ms[1], 7000, 20);
    EXPECT_LE(h.silent_ms, 20);
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Capture was held up"));
  EXPECT_FALSE(logs.contains("writing the loopback alone"));
}

TEST(CaptureStop, TheStopWaitsForTheAudioTheStreamsStillHoldUpToTheStopInstant) {
  // Stopped at 1.1 s: the microphone has delivered 1.0 s, its next block (to 1.2 s) comes
  // 100 ms after the stop. Its audio up to the stop instant is kept, and so is what the
  // other side delivered meanwhile.
  constexpr std::size_t kUpToStop = 17600;  // 1.1 s at 16 kHz
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "microphone and loopback" : "microphone only");
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->input = late_mic(0.5f, 5000);
    if (dual) rig.backend->output = constant_device("sink", 1, 16000, 0.25f, 5000);
    rig.stop_at(1100ms);
    auto r = dual ? run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer())
                  : run_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer(), CaptureSource::Microphone);
    ASSERT_TRUE(r.has_value());
    const auto mic = samples_of(dir / (dual ? "d_mic.wav" : "d.wav"));
    EXPECT_GE(nonzero(mic), kUpToStop);
    // Bounded: the wait ended once the block had come, far below half a second.
    EXPECT_LT(rig.backend->elapsed(), 1600ms);
    EXPECT_LT(samples_of(dir / "d.wav").size(), 1600u * 16);
    if (dual) {
      const auto lb = samples_of(dir / "d_lb.wav");
      EXPECT_GE(nonzero(lb), kUpToStop);
      EXPECT_EQ(lb.size(), mic.size());
    }
  }
}

TEST(CaptureStop, AStreamThatNeverCatchesUpIsWaitedForHalfASecondAndThePartnerKept) {
  TempDir dir;
  FakeRig rig;
  // The microphone stops delivering at 1.0 s; the loopback goes on.
  rig.backend->input = late_mic(0.5f, 1000);
  rig.backend->output = constant_device("sink", 1, 16000, 0.25f, 5000);
  rig.stop_at(1100ms);
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
  ASSERT_TRUE(r.has_value());
  // Half a second after the stop, not more.
  EXPECT_GE(rig.backend->elapsed(), 1600ms);
  EXPECT_LT(rig.backend->elapsed(), 1700ms);
  // The loopback's audio to the end of the wait is kept, the microphone's side padded.
  const auto main = samples_of(dir / "d.wav"), lb = samples_of(dir / "d_lb.wav"), mic = samples_of(dir / "d_mic.wav");
  EXPECT_GE(nonzero(lb), 1600u * 16 - 400);
  EXPECT_EQ(main.size(), lb.size());
  EXPECT_EQ(mic.size(), lb.size());
  EXPECT_LE(nonzero(mic), 16000u);
}

TEST(DualCapture, OneSideFailingDegradesAndTheSecondFailureEndsTheRecording) {
  TempDir dir;
  LogCapture logs;
  FakeRig rig;
  auto sink = constant_device("sink", 1, 16000, 0.2f, 4000);
  sink.script.push_back(step(1000ms, {}, "sink gone"));
  auto mic = constant_device("mic", 1, 16000, 0.4f, 4000);
  mic.script.push_back(step(3000ms, {}, "mic gone"));
  rig.backend->output = sink;
  rig.backend->input = mic;
  auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, AudioError::device_disconnected());
  EXPECT_TRUE(logs.contains(log::Level::Error, "Loopback stream error: sink gone"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Loopback stream error — degrading to mic-only capture"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Both streams failed — stopping dual capture"));
  // About three seconds reached the file before the second failure, and the file says so.
  EXPECT_NEAR(static_cast<double>(r.error().samples_written), 48000.0, 1200.0);
  auto main = samples_of(dir / "d.wav");
  EXPECT_EQ(main.size(), r.error().samples_written);
  EXPECT_EQ(main.back(), convert_to_i16(0.4));
}

TEST(DualCapture, CommunicationsEndpointIsSummedIntoTheLoopbackSide) {
  for (bool differs : {true, false}) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->output = constant_device("sink", 1, 16000, 0.3f, 1000);
    rig.backend->input = constant_device("mic", 1, 16000, 0.0f, 1000);
    rig.backend->other_outputs.push_back(constant_device("headset", 1, 16000, 0.3f, 1000));
    rig.backend->comms_name = differs ? "headset" : "sink";
    rig.stop_at(1500ms);
    auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(logs.contains("Communications render endpoint differs from console default"), differs);
    auto lb = samples_of(dir / "d_lb.wav");
    ASSERT_GT(lb.size(), 8000u);
    EXPECT_NEAR(lb[8000], convert_to_i16(differs ? 0.6 : 0.3), 40) << differs;
  }
}

TEST(DualCapture, MissingDevicesFallBackOrFail) {
  {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->input = constant_device("mic", 1, 16000, 0.5f, 500);
    rig.stop_at(600ms);
    auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
    ASSERT_TRUE(r.has_value());
    EXPECT_GT(*r, 7000u);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "No output device found — falling back to microphone only"));
    EXPECT_FALSE(fs::exists(dir / "d_mic.wav"));
  }
  {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, AudioError::no_output_device());
    EXPECT_TRUE(logs.contains(log::Level::Error, "No audio devices found"));
  }
  // No device because no sound server answers: that is what the error names, on both paths.
  for (auto source : {CaptureSource::Both, CaptureSource::Microphone}) {
    TempDir dir;
    FakeRig rig;
    rig.backend->server_problem = "PulseAudio connect: Connection refused";
    auto r = source == CaptureSource::Both
                 ? run_dual_capture_thread(rig.env(), dir / "s.wav", rig.running, RingProducer())
                 : run_capture_thread(rig.env(), dir / "s.wav", rig.running, RingProducer(), source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, AudioError::no_sound_server("PulseAudio connect: Connection refused"));
    EXPECT_EQ(r.error().error.message(),
              "No sound server is running (PulseAudio or PipeWire did not answer: PulseAudio connect: Connection "
              "refused). Start the sound server, then record again");
  }
}

TEST(DualCapture, OpeningErrors) {
  struct Case {
    const char* name;
    std::function<void(pa::FakeBackend&)> setup;
    AudioError expected;
    const char* log;
  };
  std::vector<Case> cases = {
      {"lb config", [](pa::FakeBackend& b) { b.output->config_error = "x"; }, AudioError::no_output_device(),
       "Failed to get loopback config: x"},
      {"mic config", [](pa::FakeBackend& b) { b.input->config_error = "y"; }, AudioError::no_output_device(),
       "Failed to get microphone config: y"},
      {"lb build", [](pa::FakeBackend& b) { b.output->build_error = "b"; }, AudioError::no_output_device(),
       "Failed to build loopback stream: b"},
      {"mic build", [](pa::FakeBackend& b) { b.input->build_error = "c"; }, AudioError::no_output_device(),
       "Failed to build microphone stream: c"},
      {"lb start", [](pa::FakeBackend& b) { b.output->start_error = "s"; }, AudioError::device_disconnected(),
       "Failed to start loopback stream: s"},
      {"mic start", [](pa::FakeBackend& b) { b.input->start_error = "t"; }, AudioError::device_disconnected(),
       "Failed to start microphone stream: t"},
  };
  for (auto& c : cases) {
    TempDir dir;
    LogCapture logs;
    FakeRig rig;
    rig.backend->output = device("sink", config(2, 48000));
    rig.backend->input = device("mic", config(1, 48000));
    c.setup(*rig.backend);
    auto r = run_dual_capture_thread(rig.env(), dir / "d.wav", rig.running, RingProducer());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().error, c.expected) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Error, c.log)) << c.name;
  }
}

}  // namespace
}  // namespace tw::audio
