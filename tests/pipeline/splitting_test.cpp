// Cutting segments at speaker changes: dual-source windows, diarisation turns, token
// timings and the proportional sharing of words.
#include "pipeline/splitting.hpp"

#include "support/wav_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "records/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tw::pipeline {
namespace {

using transcription::TimedToken;

TranscriptSegment split_seg(double start, double end, std::string text, std::string label = "You") {
  return {start, end, std::move(text), std::move(label), 42};
}

struct Part {
  double start;
  double end;
  std::string text;
  std::string label;
  bool operator==(const Part&) const = default;
};

std::vector<Part> parts(const std::vector<TranscriptSegment>& segments) {
  std::vector<Part> out;
  for (const auto& s : segments) out.push_back({s.start_secs, s.end_secs, s.text, s.speaker_label});
  return out;
}

void PrintTo(const Part& p, std::ostream* os) { *os << p.start << "-" << p.end << " '" << p.text << "' " << p.label; }

std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

// Sides per 2-second window: 'Y' loud microphone, 'R' loud loopback.
std::pair<std::vector<int16_t>, std::vector<int16_t>> channels(std::string_view sides, double last_secs = 2.0) {
  std::vector<test::Piece> mic, lb;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const double secs = i + 1 == sides.size() ? last_secs : 2.0;
    mic.push_back({secs, sides[i] == 'Y' ? 8000.0 : 0.0});
    lb.push_back({secs, sides[i] == 'R' ? 8000.0 : 0.0});
  }
  return {test::tone_track(mic, 440), test::tone_track(lb, 700)};
}

TEST(PipelineDualSplit, CutsLongSegmentsAtSideChanges) {
  struct Case {
    std::string name;
    std::string sides;
    double last_secs;
    TranscriptSegment segment;
    std::vector<Part> out;
  };
  const std::vector<Case> cases = {
      {"three runs", "YYRRY", 2.0, split_seg(0, 10, words(10)),
       {{0, 4, "w0 w1 w2 w3", "You"}, {4, 8, "w4 w5 w6 w7", "Remote"}, {8, 10, "w8 w9", "You"}}},
      {"short last run dropped", "YYRRY", 1.0, split_seg(0, 9, words(9)),
       {{0, 4, "w0 w1 w2 w3 w4", "You"}, {4, 8, "w5 w6 w7 w8", "Remote"}}},
      {"7.9 s is never examined", "YYRR", 2.0, split_seg(0, 7.9, "a b"), {{0, 7.9, "a b", "You"}}},
      {"one side only", "RRRRR", 2.0, split_seg(0, 10, "a b"), {{0, 10, "a b", "You"}}},
      {"no words", "YYRRY", 2.0, split_seg(0, 10, "  "), {{0, 10, "  ", "You"}}},
  };
  for (const auto& c : cases) {
    const auto [mic, lb] = channels(c.sides, c.last_secs);
    EXPECT_EQ(parts(split_dual_source_segments({c.segment}, {}, mic, lb)), c.out) << c.name;
  }
  // 8.0 s is examined.
  const auto [mic, lb] = channels("YYRR");
  EXPECT_EQ(split_dual_source_segments({split_seg(0, 8, "a b")}, {}, mic, lb).size(), 2u);
}

TEST(PipelineDualSplit, UsesTokensAndCountsSplits) {
  test::LogCapture logs;
  const auto [mic, lb] = channels("YYRRR");
  TimedSegment timed{{{" Hello", 0.5, 1.0}, {" there", 1.0, 3.9}, {" yes", 4.2, 5.0}, {" indeed", 5.0, 9.0}}, 0, 10};
  auto out = split_dual_source_segments({split_seg(0, 10, "Hello there yes indeed"), split_seg(10, 11, "short")}, {timed}, mic, lb);
  EXPECT_EQ(parts(out), (std::vector<Part>{{0, 4, "Hello there", "You"},
                                           {4, 10, "yes indeed", "Remote"},
                                           {10, 11, "short", "You"}}));
  EXPECT_EQ(out[0].speaker_id, 42);
  auto events = logs.find(log::Level::Info, "Split long dual-source segments at speaker boundaries");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("original_segments"), "2");
  EXPECT_EQ(events[0].field("result_segments"), "3");
  EXPECT_EQ(events[0].field("splits_made"), "1");
}

TEST(PipelineDualSplit, TimesBeyondTheFilesAreClamped) {
  const auto [mic, lb] = channels("YYRR");  // 8 s of audio
  const double inf = std::numeric_limits<double>::infinity();
  auto out = split_dual_source_segments({split_seg(0, inf, "a b c d"), split_seg(std::nan(""), 1e300, "e f"), split_seg(100, 120, "g")},
                                        {}, mic, lb);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(parts(out)[1], (Part{4, 8, "c d", "Remote"}));
  EXPECT_EQ(out[3].end_secs, 8);
  EXPECT_EQ(parts(out)[4], (Part{100, 120, "g", "You"}));  // wholly past the end: unchanged
}

// Streaming the files must cut exactly where the in-memory split cuts: files longer than
// one read block and of unequal length, segments out of order, overlapping and past the ends.
TEST(PipelineDualSplit, FromFilesMatchesTheInMemorySplit) {
  test::TempDir dir;
  auto [mic, lb] = channels("YYRRYRRRYYYRYYRRRRYRYY", 1.3);
  lb.resize(lb.size() - 16000 * 5 + 77);  // the loopback ends five seconds early
  test::write_wav16(dir.path() / "s_mic.wav", mic);
  test::write_wav16(dir.path() / "s_lb.wav", lb);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<TranscriptSegment> segments = {
      split_seg(30, 43.3, words(30)), split_seg(0, 12, words(12)), split_seg(3, 11.5, words(9)),  split_seg(1, 3, "short one"),
      split_seg(8, 30, words(40)),    split_seg(38.5, 60, words(7)), split_seg(0, inf, words(5)), split_seg(50, 70, "past both"),
      split_seg(10.1, 18.2, words(16))};
  test::LogCapture logs;
  const auto in_memory = split_dual_source_segments(segments, {}, mic, lb);
  auto streamed = split_dual_source_segments_from_files(segments, {}, dir.path() / "s_mic.wav", dir.path() / "s_lb.wav");
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(parts(*streamed), parts(in_memory));
  EXPECT_GT(in_memory.size(), segments.size() + 5);
  EXPECT_FALSE(split_dual_source_segments_from_files(segments, {}, dir.path() / "none.wav", dir.path() / "s_lb.wav"));
}

TEST(PipelineDiarizationSplit, LabelsAndCutsByTurns) {
  struct Case {
    std::string name;
    std::vector<SpeakerTurn> turns;
    TranscriptSegment segment;
    std::vector<Part> out;
  };
  const std::vector<Case> cases = {
      {"single turn labels everything", {{0, 5, "speaker_1"}}, split_seg(20, 30, "far away"), {{20, 30, "far away", "speaker_1"}}},
      {"nearest midpoint, earlier on ties",
       {{0, 2, "speaker_0"}, {10, 12, "speaker_1"}, {14, 16, "speaker_2"}},
       split_seg(5.5, 6.5, "mid"),
       {{5.5, 6.5, "mid", "speaker_0"}}},
      {"overlap of 0.01 s does not count",
       {{0, 10.01, "speaker_0"}, {19, 25, "speaker_1"}},
       split_seg(10, 18, "x y"),
       {{10, 18, "x y", "speaker_1"}}},
      {"inside one speaker", {{0, 3, "speaker_0"}, {3, 20, "speaker_0"}}, split_seg(1, 5, "x y"), {{1, 5, "x y", "speaker_0"}}},
      {"close spans merge, then words are shared",
       {{3.02, 5, "speaker_0"}, {0, 3, "speaker_0"}, {5, 9, "speaker_1"}},
       split_seg(0, 9, words(9)),
       {{0, 5, "w0 w1 w2 w3 w4", "speaker_0"}, {5, 9, "w5 w6 w7 w8", "speaker_1"}}},
      {"shares follow durations", {{0, 3, "A"}, {3, 4, "B"}, {4, 10, "A"}}, split_seg(0, 10, words(10)),
       {{0, 3, "w0 w1 w2", "A"}, {3, 4, "w3", "B"}, {4, 10, "w4 w5 w6 w7 w8 w9", "A"}}},
      {"spans past the words are skipped", {{0, 2, "A"}, {2, 4, "B"}, {4, 6, "A"}}, split_seg(0, 6, "one two"),
       {{0, 2, "one", "A"}, {2, 4, "two", "B"}}},
      {"no words keeps the first span's label", {{0, 2, "B"}, {2, 4, "A"}}, split_seg(0, 4, ""), {{0, 4, "", "B"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts(split_segments_by_diarization({c.segment}, {}, c.turns)), c.out) << c.name;
  }
}

TEST(PipelineDiarizationSplit, EmptyTurnsChangeNothingAndLogNothing) {
  test::LogCapture logs;
  auto out = split_segments_by_diarization({split_seg(0, 1, "a")}, {}, {});
  EXPECT_EQ(parts(out), (std::vector<Part>{{0, 1, "a", "You"}}));
  EXPECT_TRUE(logs.events().empty());
  split_segments_by_diarization({split_seg(0, 1, "a")}, {}, {{0, 1, "speaker_0"}});
  auto events = logs.find(log::Level::Info, "Split transcript segments by diarization boundaries");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("split_segments"), "1");
}

TEST(PipelineTokenSplit, AssignsTokensToSpans) {
  const std::vector<SpeakerSpan> spans = {{0, 2, "A"}, {2, 4, "B"}};
  const auto segment = split_seg(0, 4, "one two three");
  // Midpoint 0.04 s past the last span: still that span. 0.06 s past: most overlap,
  // and of equal (zero) overlaps the later span.
  TimedSegment near{{{" one", 0.1, 0.5}, {" two", 2.1, 2.5}, {" three", 4.0, 4.08}}, 0, 4};
  auto got = split_segment_by_tokens(segment, &near, spans);
  ASSERT_TRUE(got);
  EXPECT_EQ(parts(*got), (std::vector<Part>{{0, 2, "one", "A"}, {2, 4, "two three", "B"}}));

  const std::vector<SpeakerSpan> three = {{0, 2, "A"}, {2, 4, "B"}, {6, 8, "C"}};
  TimedSegment far{{{" one", 0.1, 0.5}, {" two", 4.5, 4.6}, {" three", 6.1, 6.5}}, 0, 8};
  got = split_segment_by_tokens(split_seg(0, 8, "one two three"), &far, three);
  ASSERT_TRUE(got);
  EXPECT_EQ(parts(*got), (std::vector<Part>{{0, 2, "one", "A"}, {6, 8, "two three", "C"}}));

  // A token overlapping two spans goes to the one it overlaps most.
  TimedSegment straddle{{{" one", 0.1, 0.5}, {" two", 3.5, 7.5}, {" three", 6.6, 7.0}}, 0, 8};
  got = split_segment_by_tokens(split_seg(0, 8, "one two three"), &straddle, three);
  ASSERT_TRUE(got);
  EXPECT_EQ(parts(*got)[1], (Part{6, 8, "two three", "C"}));
}

// Tokens that are no speech or hold a character only in halves never reach a part: the
// recogniser's markers are left out, and a character the tokens break makes the split
// share the segment's own words, in the dual-source split and the diarisation split alike.
TEST(PipelineTokenSplit, MarkersAndBrokenCharactersNeverReachAPart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::vector<TimedToken> tokens;
    std::vector<std::string> texts;  // the parts' texts, by the turns A (0-3 s) and B (3-12 s)
  };
  const std::vector<Case> cases = {
      {"markers left out",
       {{"[_BEG_]", 0.0, 0.01}, {" we", 0.1, 0.5}, {" met", 0.6, 1.0}, {" in", 1.1, 1.5}, {" Plzeň", 1.6, 2.9},
        {"[_TT_600]", 2.9, 3.0}, {" today", 3.2, 4.0}, {" again", 4.1, 11.0}, {"<|endoftext|>", 11.0, 11.5}},
       {"we met in Plzeň", "today again"}},
      {"a character in halves",
       {{" we", 0.1, 0.5}, {" met", 0.6, 1.0}, {" in", 1.1, 1.5}, {" Plze" + fffd, 1.6, 2.9}, {fffd, 2.9, 3.0},
        {" today", 3.2, 4.0}, {" again", 4.1, 11.0}},
       {"we met", "in Plzeň today again"}},
      {"raw halves",
       {{" we", 0.1, 0.5}, {" met", 0.6, 1.0}, {" in", 1.1, 1.5}, {" Plze\xC5", 1.6, 2.9}, {"\x88", 3.1, 3.2},
        {" today", 3.2, 4.0}, {" again", 4.1, 11.0}},
       {"we met", "in Plzeň today again"}},
  };
  const std::vector<SpeakerTurn> turns = {{0, 3, "A"}, {3, 12, "B"}};
  for (const auto& c : cases) {
    const auto segment = split_seg(0, 12, "we met in Plzeň today again");
    const std::vector<TimedSegment> timed = {{c.tokens, 0, 12}};
    std::vector<std::string> got;
    for (const auto& part : split_segments_by_diarization({segment}, timed, turns)) got.push_back(part.text);
    EXPECT_EQ(got, c.texts) << c.name;

    // Loud microphone for 4 s, then loud loopback: "You", then "Remote".
    std::vector<int16_t> mic(12 * 16000, 0), loop(12 * 16000, 0);
    for (std::size_t i = 0; i < mic.size(); ++i) (i < 4 * 16000 ? mic : loop)[i] = static_cast<int16_t>(i % 2 ? 8000 : -8000);
    std::vector<std::string> dual;
    for (const auto& part : split_dual_source_segments({segment}, timed, mic, loop)) {
      dual.push_back(part.text);
      EXPECT_TRUE(records::is_valid_utf8(part.text)) << c.name;
      EXPECT_EQ(part.text.find(fffd), std::string::npos) << c.name << ": " << part.text;
      EXPECT_EQ(part.text.find("[_"), std::string::npos) << c.name << ": " << part.text;
      EXPECT_EQ(part.text.find("<|"), std::string::npos) << c.name << ": " << part.text;
    }
    EXPECT_EQ(dual.size(), 2u) << c.name;
  }
}

TEST(PipelineTokenSplit, GivesNoneWithReasons) {
  test::LogCapture logs;
  const std::vector<SpeakerSpan> spans = {{0, 2, "A"}, {2, 4, "B"}};
  const auto segment = split_seg(1.5, 4, "abcdefghij klmnopqrst");  // 21 bytes normalised

  EXPECT_FALSE(split_segment_by_tokens(segment, nullptr, spans));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Token split: no timed_segment at index"));

  TimedSegment empty{{}, 0, 4};
  EXPECT_FALSE(split_segment_by_tokens(segment, &empty, spans));
  auto e = logs.find("Token split: empty tokens or splits");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].field("tokens"), "0");
  EXPECT_EQ(e[0].field("splits"), "2");
  EXPECT_EQ(e[0].field("seg_start"), "1.5");

  // 19 of 21 bytes (ratio 0.90) still splits; 17 of 21 (0.81) gives up.
  TimedSegment close{{{" abcdefghi", 0, 1}, {" klmnopqrs", 2.5, 3}}, 0, 4};
  EXPECT_TRUE(split_segment_by_tokens(segment, &close, spans));
  EXPECT_TRUE(logs.contains("Token split: text normalization mismatch — using fuzzy match"));
  TimedSegment shorter{{{" abcdefgh", 0, 1}, {" klmnopqr", 2.5, 3}}, 0, 4};
  EXPECT_FALSE(split_segment_by_tokens(segment, &shorter, spans));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Token split: length ratio 0.81 too low, giving up"));

  // Tokens that only fill one span still form parts; a part text of whitespace does not.
  TimedSegment blank{{{"  ", 0, 1}}, 0, 4};
  EXPECT_FALSE(split_segment_by_tokens(split_seg(0, 4, ""), &blank, spans));
}

TEST(PipelineTokenSplit, OverlapAndNormalisation) {
  const std::vector<SpeakerTurn> turns = {{0, 1.005, "a"}, {1, 3, "b"}, {2.5, 9, "c"}};
  const auto spans = overlapping_turns(turns, split_seg(1, 4, "x"));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].label, "b");
  EXPECT_EQ(spans[1].start, 2.5);
  EXPECT_EQ(spans[1].end, 4);
  EXPECT_EQ(normalize_for_token_match("  Hello\u00a0 W\u00d6RLD \u03a3 "), "hello w\u00f6rld \u03c3");
}

}  // namespace
}  // namespace tw::pipeline
