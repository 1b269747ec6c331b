// The cutting of a transcript into parts (whole lines with their times, turns preferred,
// nothing lost) and the joining of the parts' recaps.
#include "summary/recap_parts.hpp"

#include "common/text.hpp"
#include "records/json.hpp"
#include "summary/llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

namespace tw::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(RecapParts, SegmentsAreCutAtTheirEndsWithTheirTimes) {
  // Two speakers, turns of three segments each.
  std::vector<records::TranscriptSegment> segments;
  for (int i = 0; i < 60; ++i) {
    segments.push_back({i * 10.0, i * 10.0 + 9.0, fmt::format("Sentence number {} of the meeting.", i),
                        (i / 3) % 2 ? "Remote" : "You", std::nullopt});
  }
  TranscriptSplitter splitter("", segments, SizeMeasure::Bytes);
  const std::string whole = format_transcript_for_llm("", segments);
  const auto parts = splitter.split_all(600);
  ASSERT_GT(parts.size(), 4u);
  for (const auto& part : parts) {
    EXPECT_LE(part.text.size(), 600u);
    // Each part starts a line with its first segment's times, and the times it covers are those.
    EXPECT_THAT(part.text, StartsWith("[" + transcript_clock(*part.start_secs) + " - "));
    EXPECT_LT(*part.start_secs, *part.end_secs);
    // A turn in the part's last quarter is where it ends: here every part ends a turn.
    if (&part != &parts.back()) EXPECT_EQ(static_cast<int>(*part.end_secs + 1) / 10 % 3, 0) << part.text;
  }
  // Read together, the parts hold every segment's words in order.
  std::string said;
  for (const auto& s : segments) said += s.text + " ";
  std::string heard;
  for (const auto& part : parts) {
    std::istringstream in(part.text);
    for (std::string line; std::getline(in, line);) heard += line.substr(line.find(": ") + 2) + " ";
  }
  EXPECT_EQ(heard, said);
  // A transcript that fits is the one text a single run always read.
  const auto one = TranscriptSplitter("", segments, SizeMeasure::Bytes).split_all(whole.size());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, whole);
}

TEST(RecapParts, PiecesLargerThanAPartAreCutAtSentencesThenWords) {
  struct Case {
    const char* name;
    std::string plain;
    std::vector<records::TranscriptSegment> segments;
    SizeMeasure measure;
    std::size_t part;
  };
  std::string monologue;
  for (int i = 0; i < 40; ++i) monologue += fmt::format("Point {} is that the plan holds. ", i);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "über ";
  const Case cases[] = {
      {"one long segment", monologue, {{5.0, 600.0, monologue, "You", std::nullopt}}, SizeMeasure::Bytes, 300},
      {"plain text in lines", "First line of notes.\n" + monologue + "\nLast line.", {}, SizeMeasure::Bytes, 250},
      {"words without sentence ends, counted in characters", wide, {}, SizeMeasure::Chars, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptSplitter splitter(c.plain, c.segments, c.measure);
    const auto parts = splitter.split_all(c.part);
    ASSERT_GT(parts.size(), 2u);
    std::string heard;
    for (const auto& part : parts) {
      EXPECT_LE(text_size(part.text, c.measure), c.part);
      EXPECT_TRUE(records::is_valid_utf8(part.text));
      std::string_view said = part.text;
      if (!c.segments.empty()) {
        // Every piece of the one segment keeps its times.
        EXPECT_THAT(part.text, StartsWith("[00:05 - 10:00] You: "));
        EXPECT_EQ(part.start_secs, 5.0);
        said.remove_prefix(said.find(": ") + 2);
      }
      heard += std::string(said) + " ";
    }
    const std::string original = c.segments.empty() ? c.plain : monologue;
    EXPECT_EQ(text::collapse_whitespace(heard), text::collapse_whitespace(original));
  }
}

TEST(RecapParts, JoinedRecapKeepsEveryItemOnceInOrder) {
  records::GeneratedRecap a;
  a.summary = "First half.";
  a.key_points = {"Budget is flat", "Hiring paused"};
  a.action_items = {"[Ana] to send the deck (by Friday)", "[Ben] to book the room"};
  a.decisions = {"Keep the launch date."};
  a.open_questions = {"Who owns QA?"};
  a.source = "llm-local";
  a.persona = "Engineering";
  a.persona_insights = R"(["Blocker: CI","Risk: cache"])";
  records::GeneratedRecap b;
  b.summary = "Second half.";
  b.key_points = {"budget is flat.", "Launch in May"};
  b.action_items = {"[ana]  to send the deck (by friday).", "", "[Cy] to write the notes"};
  b.decisions = {"keep the launch date"};
  b.open_questions = {"Who owns QA?", "When is the review?"};
  b.source = "llm-local";
  b.persona = "Engineering";
  b.persona_insights = R"(["risk: cache.","Blocker: flaky test"])";

  const auto joined = join_part_recaps({a, b}, std::string("The whole meeting."));
  EXPECT_EQ(joined.summary, "The whole meeting.");
  EXPECT_THAT(joined.key_points, ElementsAre("Budget is flat", "Hiring paused", "Launch in May"));
  EXPECT_THAT(joined.action_items, ElementsAre("[Ana] to send the deck (by Friday)", "[Ben] to book the room",
                                               "[Cy] to write the notes"));
  EXPECT_THAT(joined.decisions, ElementsAre("Keep the launch date."));
  EXPECT_THAT(joined.open_questions, ElementsAre("Who owns QA?", "When is the review?"));
  EXPECT_EQ(joined.persona_insights, R"(["Blocker: CI","Risk: cache","Blocker: flaky test"])");
  EXPECT_EQ(joined.source, "llm-local");
  EXPECT_EQ(joined.persona, "Engineering");
  // Without a combined summary the parts' summaries stand one after another.
  EXPECT_EQ(join_part_recaps({a, b}, std::nullopt).summary, "First half. Second half.");
}

}  // namespace
}  // namespace tw::summary
