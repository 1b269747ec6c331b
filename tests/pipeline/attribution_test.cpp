// "You" / "Remote" attribution from channel files, smoothing and remote speaker naming.
#include "pipeline/attribution.hpp"

#include "support/wav_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tw::pipeline {
namespace {

TranscriptSegment seg(double start, double end, std::string label = "speaker_0") {
  return {start, end, "words here", std::move(label), std::nullopt};
}

std::vector<std::string> labels(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.speaker_label);
  return out;
}

// Period-2 and period-4 square waves: same level, zero correlation with each other.
std::vector<int16_t> square(std::size_t n, int16_t amplitude, std::size_t half_period) {
  std::vector<int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = ((i / half_period) % 2 == 0) ? amplitude : static_cast<int16_t>(-amplitude);
  return out;
}

TEST(PipelineAttribution, SampleIndexClampsBadTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sample_index(1.5, 100000), 24000u);
  EXPECT_EQ(sample_index(1.99999, 100000), 31999u);  // toward zero
  EXPECT_EQ(sample_index(-3.0, 100000), 0u);
  EXPECT_EQ(sample_index(std::nan(""), 100000), 0u);
  EXPECT_EQ(sample_index(inf, 100000), 100000u);
  EXPECT_EQ(sample_index(1e300, 100000), 100000u);
  EXPECT_EQ(sample_index(-inf, 100000), 0u);
}

TEST(PipelineAttribution, LevelsAndCompensation) {
  struct Case {
    std::string name;
    std::vector<int16_t> mic;
    std::vector<int16_t> lb;
    std::string label;
  };
  // Every sixth sample agrees, the others are opposite: the full correlation is
  // negative but the sampled one (step 1000 / 160 = 6) is 1.
  std::vector<int16_t> mic_1000 = square(1000, 1000, 1);
  std::vector<int16_t> lb_sampled(1000);
  for (std::size_t i = 0; i < 1000; ++i) lb_sampled[i] = i % 6 == 0 ? mic_1000[i] : static_cast<int16_t>(-mic_1000[i]);
  const std::vector<Case> cases = {
      {"equal and uncorrelated", square(160, 1000, 1), square(160, 1000, 2), "Remote"},
      {"mic clearly louder", square(160, 12, 1), square(160, 9, 2), "You"},
      {"ratio just at 0.55", square(160, 11, 1), square(160, 9, 2), "Remote"},
      {"echo of the mic compensated", square(160, 1000, 1), square(160, 1000, 1), "You"},
      {"only every step-th pair is correlated", mic_1000, lb_sampled, "You"},
      {"anti-correlated is not compensated", square(160, 1000, 1),
       [] { auto v = square(160, 1000, 1); for (auto& x : v) x = static_cast<int16_t>(-x); return v; }(), "Remote"},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptSegment> segments = {seg(0, 10, "x")};
    assign_segment_speaker(segments, c.mic, c.lb);
    EXPECT_EQ(segments[0].speaker_label, c.label) << c.name;
  }
}

TEST(PipelineAttribution, RangesBeyondTheFilesAndBadTimes) {
  test::LogCapture logs;
  const auto mic = square(16000, 1000, 1);
  const auto lb = square(8000, 100, 2);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<TranscriptSegment> segments = {seg(0.75, 0.9), seg(5, 6), seg(std::nan(""), inf), seg(-inf, 0.2)};
  assign_segment_speaker(segments, mic, lb);
  // Past the loopback's end only the microphone counts; past both ends nothing does.
  EXPECT_EQ(labels(segments), (std::vector<std::string>{"You", "Remote", "You", "You"}));
  auto traces = logs.find(log::Level::Trace, "Speaker assignment for segment");
  ASSERT_EQ(traces.size(), 4u);
  EXPECT_EQ(traces[1].field("mic_ratio"), "0");
}

class PipelineDualSource : public ::testing::Test {
 protected:
  void write_channels(const std::vector<int16_t>& mic, const std::vector<int16_t>& lb) {
    test::write_wav16(dir / "rec_mic.wav", mic);
    test::write_wav16(dir / "rec_lb.wav", lb);
  }
  test::TempDir dir;
  test::LogCapture logs;
};

TEST_F(PipelineDualSource, LabelsEachSegmentFromTheChannelFiles) {
  write_channels(test::tone_track({{2, 8000}, {2, 0}}, 440), test::tone_track({{2, 0}, {2, 8000}}, 700));
  std::vector<TranscriptSegment> segments = {seg(0, 2), seg(2, 4), seg(0.5, 1.5)};
  assign_dual_source_speakers(segments, dir / "rec.wav");
  EXPECT_EQ(labels(segments), (std::vector<std::string>{"You", "Remote", "You"}));
  auto done = logs.find(log::Level::Info, "Speaker assignment complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("you"), "2");
  EXPECT_EQ(done[0].field("remote"), "1");
}

TEST_F(PipelineDualSource, LeavesLabelsAloneWhenItCannotOrMustNot) {
  write_channels(test::tone_track({{1, 8000}}), test::tone_track({{1, 0}}));
  std::vector<TranscriptSegment> attributed = {seg(0, 1, "You"), seg(0, 1)};
  assign_dual_source_speakers(attributed, dir / "rec.wav");
  EXPECT_EQ(labels(attributed), (std::vector<std::string>{"You", "speaker_0"}));
  EXPECT_TRUE(logs.events().empty());

  std::vector<TranscriptSegment> segments = {seg(0, 1)};
  assign_dual_source_speakers(segments, dir / "other.wav");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "No channel WAV files found — skipping speaker assignment"));

  test::write_file(dir / "bad_mic.wav", "not a wav file at all");
  test::write_wav16(dir / "bad_lb.wav", {1, 2, 3});
  assign_dual_source_speakers(segments, dir / "bad.wav");
  auto warns = logs.find(log::Level::Warn, "Failed to read mic channel WAV");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].field("error")->starts_with("Failed to open " + (dir / "bad_mic.wav").string() + ": "));
  EXPECT_EQ(segments[0].speaker_label, "speaker_0");
}

// The streamed attribution must give what the in-memory rule gives over the same samples:
// the same labels and the same levels in every trace line.
TEST(PipelineAttribution, StreamedFromFilesMatchesTheInMemoryRule) {
  test::TempDir dir;
  // Files of unequal length, longer than one read block, with turns, crosstalk (the
  // loopback partly an echo of the microphone) and silence.
  auto make = [](std::size_t n, bool mic) {
    std::vector<int16_t> out(n);
    std::uint32_t noise = mic ? 7 : 9;
    for (std::size_t i = 0; i < n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const bool mic_turn = (i / 24000) % 3 == 0;
      const int floor = static_cast<int>(noise >> 29) - 4;
      const int tone = ((i / (mic ? 17 : 11)) % 2 ? 5000 : -5000);
      int v = floor;
      if (mic == mic_turn) v += tone;
      if (!mic && mic_turn) v += tone / 3;  // echo of the microphone
      if ((i / 16000) % 7 == 6) v = 0;      // a silent second now and then
      out[i] = static_cast<int16_t>(v);
    }
    return out;
  };
  const auto mic = make(16000 * 21 + 123, true);
  const auto lb = make(16000 * 17 + 45, false);
  test::write_wav16(dir / "m_mic.wav", mic);
  test::write_wav16(dir / "m_lb.wav", lb);

  std::vector<TranscriptSegment> segments;
  for (int i = 0; i < 40; ++i) {
    const double start = (i * 7919 % 200) / 10.0;  // out of order
    segments.push_back(seg(start, start + 0.2 + (i % 9) * 0.7));
  }
  segments.push_back(seg(0.0, 60.0));     // the whole recording and past both ends
  segments.push_back(seg(16.9, 19.5));    // across the loopback's end
  segments.push_back(seg(25.0, 30.0));    // past both ends
  segments.push_back(seg(3.0, 3.0));      // empty
  segments.push_back(seg(-1.0, 0.5));     // negative start
  segments.push_back(seg(5.0, 4.0));      // reversed
  segments.push_back(seg(2.0, 6.0));      // overlaps others
  segments.push_back(seg(2.0, 6.0));      // twice

  auto trace_lines = [](const test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.find("Speaker assignment for segment")) {
      std::string line;
      for (const auto& f : e.fields) line += f.key + "=" + f.value + " ";
      out.push_back(line);
    }
    return out;
  };
  auto in_memory = segments;
  std::vector<std::string> expected;
  {
    test::LogCapture logs;
    assign_segment_speaker(in_memory, mic, lb);
    expected = trace_lines(logs);
  }
  auto streamed = segments;
  test::LogCapture logs;
  ASSERT_TRUE(assign_segment_speaker_from_files(streamed, dir / "m_mic.wav", dir / "m_lb.wav"));
  EXPECT_EQ(labels(streamed), labels(in_memory));
  EXPECT_EQ(trace_lines(logs), expected);
  const auto got = labels(streamed);
  const std::set<std::string> seen(got.begin(), got.end());
  EXPECT_EQ(seen, (std::set<std::string>{"You", "Remote"}));
}

TEST(PipelineSmoothing, FlickersTakeTheLabelBefore) {
  struct Case {
    std::string name;
    std::vector<TranscriptSegment> in;
    std::vector<std::string> out;
    std::size_t changed;
  };
  const std::vector<Case> cases = {
      {"short middle", {seg(0, 5, "You"), seg(5, 6.5, "Remote"), seg(6.5, 11.5, "You")}, {"You", "You", "You"}, 1},
      {"exactly the limit stays", {seg(0, 5, "You"), seg(5, 7, "Remote"), seg(7, 12, "You")}, {"You", "Remote", "You"}, 0},
      {"labels before the call",
       {seg(0, 5, "You"), seg(5, 6, "Remote"), seg(6, 7, "You"), seg(7, 8, "Remote"), seg(8, 13, "You")},
       {"You", "You", "Remote", "You", "You"},
       3},
      {"numbered remote", {seg(0, 5, "Remote 1"), seg(5, 6, "You"), seg(6, 11, "Remote 2")}, {"Remote 1", "Remote 1", "Remote 2"}, 1},
      {"two segments", {seg(0, 5, "You"), seg(5, 6, "Remote")}, {"You", "Remote"}, 0},
  };
  for (auto c : cases) {
    test::LogCapture logs;
    EXPECT_EQ(smooth_speaker_labels(c.in, 2.0), c.changed) << c.name;
    EXPECT_EQ(labels(c.in), c.out) << c.name;
    EXPECT_EQ(logs.find(log::Level::Debug, "Smoothed flicker segment").size(), c.changed) << c.name;
    EXPECT_EQ(logs.contains(log::Level::Info, "Speaker label smoothing applied"), c.changed > 0) << c.name;
  }
}

TEST(PipelineRemoteNaming, NamesTurnLabelsInByteOrder) {
  const std::vector<SpeakerTurn> turns = {
      {0, 10, "speaker_0"}, {10, 20, "speaker_1"}, {20, 30, "speaker_10"}, {30, 40, "speaker_2"}, {40, 50, "speaker_1"}};
  std::vector<TranscriptSegment> segments = {seg(1, 9, "Remote"),     seg(21, 29, "Remote"), seg(31, 39, "Remote"),
                                             seg(9, 12, "Remote"),    seg(1, 9, "You"),      seg(49.995, 60, "Remote"),
                                             seg(60, 70, "Remote")};
  label_remote_speakers(segments, turns);
  EXPECT_EQ(labels(segments), (std::vector<std::string>{"Remote 1", "Remote 3", "Remote 4", "Remote 2", "You", "Remote",
                                                        "Remote"}));
  std::vector<TranscriptSegment> untouched = {seg(0, 1, "Remote")};
  label_remote_speakers(untouched, {});
  EXPECT_EQ(untouched[0].speaker_label, "Remote");
}

TEST(PipelineAttribution, CountsExactLabels) {
  const std::vector<TranscriptSegment> segments = {seg(0, 1, "You"), seg(0, 1, "Remote"), seg(0, 1, "Remote 1"),
                                                   seg(0, 1, "you"), seg(0, 1, "Remote")};
  EXPECT_EQ(count_you_segments(segments), 1u);
  EXPECT_EQ(count_remote_segments(segments), 2u);
}

}  // namespace
}  // namespace tw::pipeline
