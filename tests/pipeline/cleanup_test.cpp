// Segment clean-up, same-speaker merging and orphan absorption.
#include "pipeline/cleanup.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::pipeline {
namespace {

TranscriptSegment text_seg(double start, double end, std::string text, std::string label = "speaker_0",
                      std::optional<int64_t> id = std::nullopt) {
  return {start, end, std::move(text), std::move(label), id};
}

std::vector<std::string> texts(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

TEST(PipelineCleanup, StripsMarkersArrowsAndWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"So >> we start", "So we start"},
      {"[MUSIC] Thanks everyone", "Thanks everyone"},
      {">>>hello", ">hello"},
      {"  a\t\u00a0 b\u3000c ", "a b c"},
      {"x[Blank_Audio]y(No Audio)z", "xyz"},
      // A marker formed only by cutting another one out stays.
      {"[mu[music]sic] go", "[music] go"},
      // Letters whose lowercase differs in length do not shift the cut.
      {"\u0130stanbul [laughter] STRA\u1E9E E", "\u0130stanbul STRA\u1E9E E"},
      {"(upbeat MUSIC) ok", "ok"},
  };
  for (const auto& c : cases) {
    auto result = clean_transcript_segments({text_seg(0, 1, c.in)});
    ASSERT_EQ(result.segments.size(), 1u) << c.in;
    EXPECT_EQ(result.segments[0].text, c.out) << c.in;
  }
}

TEST(PipelineCleanup, DropsEmptyAndFoldsRepeatOfLastKept) {
  test::LogCapture logs;
  auto result = clean_transcript_segments(
      {text_seg(0, 1, "Hello.", "You", 7), text_seg(1, 2, "[blank_audio]"), text_seg(2, 3.5, " hello. ", "Remote"),
       text_seg(4, 5, "(Applause)")});
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].text, "Hello.");
  EXPECT_EQ(result.segments[0].end_secs, 3.5);
  EXPECT_EQ(result.segments[0].speaker_label, "You");
  EXPECT_EQ(result.segments[0].speaker_id, 7);
  EXPECT_EQ(result.text, "Hello.");
  auto events = logs.find(log::Level::Info, "Cleaned transcript segments");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::pipeline::helpers");
  EXPECT_EQ(events[0].field("removed"), "3");
  EXPECT_EQ(events[0].field("remaining"), "1");
}

TEST(PipelineCleanup, OnlyLastKeptIsComparedAndEmptyInputIsQuiet) {
  test::LogCapture logs;
  auto result = clean_transcript_segments({text_seg(0, 1, "Yes"), text_seg(1, 2, "No"), text_seg(2, 3, "Yes")});
  EXPECT_EQ(texts(result.segments), (std::vector<std::string>{"Yes", "No", "Yes"}));
  EXPECT_EQ(result.text, "Yes No Yes");
  // An earlier end time is taken as it is when folding.
  auto folded = clean_transcript_segments({text_seg(0, 5, "Same"), text_seg(1, 2, "SAME")});
  EXPECT_EQ(folded.segments[0].end_secs, 2);

  logs.clear();
  auto empty = clean_transcript_segments({});
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(logs.events().empty());
}

TEST(PipelineMerge, JoinsNeighboursWithin120Seconds) {
  test::LogCapture logs;
  auto [merged, count] = merge_same_speaker_segments({text_seg(0, 60, "a", "You", 3), text_seg(61, 120, "b", "You")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(merged[0].text, "a b");
  EXPECT_EQ(merged[0].end_secs, 120);
  EXPECT_EQ(merged[0].speaker_id, 3);
  auto events = logs.find("Merged consecutive same-speaker segments");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("original"), "2");
  EXPECT_EQ(events[0].field("merged_to"), "1");
  EXPECT_EQ(events[0].field("absorbed"), "1");

  EXPECT_EQ(merge_same_speaker_segments({text_seg(0, 60, "a", "You"), text_seg(61, 120.5, "b", "You")}).first.size(), 2u);
  EXPECT_EQ(merge_same_speaker_segments({text_seg(0, 1, "a", "You"), text_seg(1, 2, "b", "Remote"), text_seg(2, 3, "c", "You")})
                .first.size(),
            3u);
  // Empty texts add no stray space; untrimmed texts are kept as they are.
  auto [joined, n] =
      merge_same_speaker_segments({text_seg(0, 1, "", "You"), text_seg(1, 2, " x", "You"), text_seg(2, 3, "", "You")});
  EXPECT_EQ(joined[0].text, " x");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(merge_same_speaker_segments({}).second, 0u);
}

TEST(PipelineAbsorb, FoldsOrphansBetweenOneSpeakersRun) {
  struct Case {
    std::string name;
    std::vector<TranscriptSegment> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"orphan between same speaker",
       {text_seg(0, 10, "We should", "You"), text_seg(10, 11, " Yeah. ", "Remote"), text_seg(11, 20, "ship it", "You")},
       {"We should Yeah.", "ship it"}},
      {"two segments only", {text_seg(0, 10, "a", "You"), text_seg(10, 11, "b", "Remote")}, {"a", "b"}},
      {"neighbours differ",
       {text_seg(0, 10, "a", "You"), text_seg(10, 11, "b", "Remote"), text_seg(11, 20, "c", "Other")},
       {"a", "b", "c"}},
      {"too long",
       {text_seg(0, 10, "a", "You"), text_seg(10, 14.5, "b", "Remote"), text_seg(15, 20, "c", "You")},
       {"a", "b", "c"}},
      {"three words", {text_seg(0, 10, "a", "You"), text_seg(10, 11, "x y z", "Remote"), text_seg(11, 20, "c", "You")},
       {"a", "x y z", "c"}},
      {"final one word, any label",
       {text_seg(0, 10, "a", "You"), text_seg(10, 20, "b", "Remote"), text_seg(20, 21, "Bye", "Remote")},
       {"a", "b Bye"}},
      {"final two words stay",
       {text_seg(0, 10, "a", "You"), text_seg(10, 20, "b", "Remote"), text_seg(20, 21, "Bye now", "You")},
       {"a", "b", "Bye now"}},
  };
  for (const auto& c : cases) {
    auto [out, count] = absorb_orphan_segments(c.in);
    EXPECT_EQ(texts(out), c.out) << c.name;
    EXPECT_EQ(count, c.in.size() - c.out.size()) << c.name;
  }
  auto [out, count] = absorb_orphan_segments(cases[0].in);
  EXPECT_EQ(out[0].end_secs, 11);
  EXPECT_EQ(out[0].speaker_label, "You");
}

}  // namespace
}  // namespace tw::pipeline
