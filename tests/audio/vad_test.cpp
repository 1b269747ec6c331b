// Energy VAD: the threshold rule, frame decisions, run filtering, merging and padding,
// reading the ring to its end, and the disabled drain.
#include "audio/vad.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::audio {
namespace {

std::vector<bool> frames(std::size_t total, std::initializer_list<std::pair<std::size_t, std::size_t>> speech) {
  std::vector<bool> d(total, false);
  for (auto [a, b] : speech)
    for (std::size_t i = a; i <= b; ++i) d[i] = true;
  return d;
}

TEST(VadSegments, RunsAreFilteredMergedAndPadded) {
  struct Case {
    std::vector<bool> decisions;
    double total;
    std::vector<SpeechSegment> expected;
  } cases[] = {
      {frames(400, {{10, 29}}), 100.0, {{0.05, 1.15}}},
      {frames(400, {{10, 18}}), 100.0, {}},
      {frames(400, {{50, 99}, {120, 159}}), 100.0, {{1.25, 5.05}}},
      {frames(400, {{50, 99}, {130, 159}}), 100.0, {{1.25, 3.25}, {3.65, 5.05}}},
      {frames(400, {{0, 20}}), 100.0, {{0.0, 0.88}}},
      // A run reaching the last of 334 decisions ends at 10.02 s, padded to the 10.0 s total.
      {frames(334, {{300, 333}}), 10.0, {{8.75, 10.0}}},
      // Short bursts never help form a segment.
      {frames(400, {{10, 14}, {20, 24}, {30, 34}}), 100.0, {}},
  };
  for (const auto& c : cases) {
    auto got = segments_from_decisions(c.decisions, c.total);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.expected[i].first, 1e-9);
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-9);
    }
  }
}

TEST(VadFrame, ThresholdIsInclusiveAtTheUsersSensitivity) {
  EXPECT_FLOAT_EQ(vad_rms_threshold(0.0f), 0.005f);
  EXPECT_FLOAT_EQ(vad_rms_threshold(0.5f), 0.025f);
  EXPECT_FLOAT_EQ(vad_rms_threshold(1.0f), 0.045f);
  auto frame_of = [](std::int16_t v) {
    std::vector<std::int16_t> f(480);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(i % 2 ? v : -v);
    return f;
  };
  const float th = vad_rms_threshold(0.5f);
  EXPECT_FALSE(vad_frame_is_speech(frame_of(819).data(), 480, th));
  EXPECT_TRUE(vad_frame_is_speech(frame_of(820).data(), 480, th));
}

std::vector<SpeechSegment> run_on(const std::vector<std::int16_t>& samples, bool enable, tw::test::LogCapture& logs,
                                  RingConsumer* out_ring = nullptr) {
  auto [prod, cons] = new_vad_ring_buffer(samples.size() + 1);
  for (auto s : samples) prod.push(s);
  std::atomic<bool> running{false};
  auto segs = run_energy_vad(running, cons, enable, 0.5f, [](auto) {});
  if (out_ring) *out_ring = cons;
  return segs;
}

TEST(VadRun, PartialFrameCountsAsOneMoreDecision) {
  struct Case {
    std::size_t samples;
    const char* frames;
    const char* duration;
  } cases[] = {{160000, "334", "10.0"}, {1000, "3", "0.1"}, {0, "0", "0.0"}};
  for (const auto& c : cases) {
    tw::test::LogCapture logs;
    std::vector<std::int16_t> s(c.samples, 5000);
    auto segs = run_on(s, true, logs);
    auto ev = logs.find("VAD analysis complete");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("total_frames"), c.frames);
    EXPECT_EQ(ev[0].field("total_duration_sec"), c.duration);
    if (c.samples == 160000) {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_DOUBLE_EQ(segs[0].first, 0.0);
      EXPECT_DOUBLE_EQ(segs[0].second, 10.0);
      EXPECT_EQ(logs.find("VAD segments generated")[0].field("speech_ratio"), "100.0%");
    }
    if (c.samples == 0) EXPECT_TRUE(segs.empty());
  }
}

TEST(VadRun, DisabledDrainsTheRingAndReturnsNothing) {
  tw::test::LogCapture logs;
  RingConsumer rest;
  std::vector<std::int16_t> s(5000, 20000);
  EXPECT_TRUE(run_on(s, false, logs, &rest).empty());
  EXPECT_TRUE(logs.contains("VAD disabled — draining ring buffer without analysis"));
  std::int16_t buf[4];
  EXPECT_EQ(rest.pop(buf), 0u);
}

TEST(VadRun, KeepsReadingUntilStoppedThenDrains) {
  auto [prod, cons] = new_vad_ring_buffer();
  std::atomic<bool> running{true};
  int naps = 0;
  // Each nap, the "capture thread" offers 100 ms of loud audio; after 20 naps it stops.
  auto sleep = [&](std::chrono::milliseconds) {
    if (++naps > 20) {
      running = false;
      return;
    }
    for (int i = 0; i < 1600; ++i) prod.push(static_cast<std::int16_t>(i % 2 ? 8000 : -8000));
  };
  auto segs = run_energy_vad(running, cons, true, 0.5f, sleep);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_DOUBLE_EQ(segs[0].first, 0.0);
  EXPECT_NEAR(segs[0].second, 2.0, 1e-9);
}

}  // namespace
}  // namespace tw::audio
