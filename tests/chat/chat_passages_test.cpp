// The lines a question is given: the transcript's speech without the program's notices, the
// words of a question, and the choice within a budget that never stops at the transcript's
// beginning.
#include "chat/chat.hpp"

#include "storage/passage_search.hpp"
#include "support/hour_transcript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::chat {
namespace {

using ::testing::ElementsAre;

std::vector<SpeechLine> hour_lines() {
  return speech_lines(test::hour_transcript({{3590.0, 3593.0, "The budget closes the meeting.", "Ben", std::nullopt}}));
}

std::size_t text_bytes(const std::vector<SpeechLine>& lines, const PassageChoice& choice) {
  return passages_text(lines, choice).size();
}

TEST(ChatPassages, SpeechLinesLeaveOutNoticesAndNameSpeakersAsModelsReadThem) {
  records::Transcript t;
  t.segments = {{5, 9, "  Hello   there. ", "", std::nullopt},
                {9, 12, "\u26A0\uFE0F [Low-confidence transcription \u2014 quality score 0.25/1.00] We ship.", "speaker_0",
                 std::nullopt},
                {12, 15, "\u26A0\uFE0F [Transcription missing 0:12\u20130:40 \u2014 chunk 2 failed]", "Ana", std::nullopt},
                {3725, 3728, "Late words.", "Ana", std::nullopt}};
  const auto lines = speech_lines(t);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].formatted(), "[00:05] Speaker: Hello there.");
  EXPECT_EQ(lines[1].formatted(), "[00:09] Speaker: We ship.");
  EXPECT_EQ(lines[2].formatted(), "[62:05] Ana: Late words.");

  records::Transcript plain;
  plain.content = "We ship on Friday. Ana sends the notes!";
  const auto sentences = speech_lines(plain);
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[1].formatted(), "Ana sends the notes!");
}

TEST(ChatPassages, QuestionTermsAreTheWordsThatCarryTheTopic) {
  EXPECT_THAT(question_terms("What did Ana say about the Budget, and the budget's owner?"),
              ElementsAre("ana", "budget", "owner"));
  EXPECT_TRUE(question_terms("What was said?").empty());
}

// Words that are FTS syntax in a question are only words.
TEST(ChatPassages, RankingTakesQueryWordsAsText) {
  const std::vector<std::string> passages = {"cats and dogs", "NEAR the door", "a \"quoted\" word"};
  for (const auto& [term, expected] : std::vector<std::pair<std::string, std::size_t>>{
           {"AND", 0}, {"NEAR", 1}, {"quoted\"", 2}, {"door*", 1}}) {
    SCOPED_TRACE(term);
    auto ranked = storage::rank_passages(passages, {term});
    ASSERT_TRUE(ranked) << ranked.error().message();
    ASSERT_EQ(ranked->size(), 1u);
    EXPECT_EQ((*ranked)[0].index, expected);
  }
}

TEST(ChatPassages, ALongTranscriptGivesTheMatchingLinesWhereverTheyAre) {
  const auto lines = hour_lines();
  auto choice = choose_passages(lines, question_terms("Where is the budget?"), 4'000);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_FALSE(choice->whole);
  EXPECT_TRUE(choice->matched);
  EXPECT_THAT(choice->best, ElementsAre(1196u));
  // The match at the very end with the line before it and the one after.
  EXPECT_THAT(choice->lines, ElementsAre(1195u, 1196u, 1197u));
  EXPECT_EQ(passages_text(lines, *choice), "\u2026\n" + lines[1195].formatted() + "\n" + lines[1196].formatted() + "\n" +
                                               lines[1197].formatted() + "\n\u2026");
}

TEST(ChatPassages, NoMatchingWordGivesLinesFromAcrossTheMeetingWithinTheBudget) {
  const auto lines = hour_lines();
  for (std::size_t budget : {2'000u, 20'000u}) {
    SCOPED_TRACE(budget);
    auto choice = choose_passages(lines, question_terms("Summarize it."), budget);
    ASSERT_TRUE(choice);
    EXPECT_FALSE(choice->matched);
    ASSERT_GT(choice->lines.size(), 5u);
    EXPECT_LE(text_bytes(lines, *choice), budget);
    EXPECT_EQ(choice->lines.front(), 0u);
    EXPECT_GT(choice->lines.back(), lines.size() * 9 / 10) << "the spread reaches the meeting's end";
  }
  // A transcript that fits is given whole.
  const std::vector<SpeechLine> few(lines.begin(), lines.begin() + 10);
  auto whole = choose_passages(few, question_terms("Summarize it."), 4'000);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->lines.size(), 10u);
  EXPECT_EQ(passages_text(few, *whole).find("\u2026"), std::string::npos);
}

}  // namespace
}  // namespace tw::chat
