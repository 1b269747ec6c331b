// Rule-based recap: sentence splitting, word normalisation, scoring, selection and the
// cue-phrase lists.
#include "summary/extractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tw::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ExtractOptions all_on(std::string text) { return ExtractOptions{std::move(text), true, true, true, true}; }

TEST(RuleBasedSplit, EndsAtMarksAndLineBreaksAndDropsShortPieces) {
  EXPECT_THAT(split_sentences("Hello... world."), ElementsAre("Hello.", "world."));
  EXPECT_THAT(split_sentences("Revenue grew 3.5 percent"), ElementsAre("Revenue grew 3.", "5 percent"));
  EXPECT_THAT(split_sentences("  First line here\nSecond one?  Yes!  trailing words "),
              ElementsAre("First line here", "Second one?", "Yes!", "trailing words"));
  EXPECT_THAT(split_sentences("Ok. No. Fine."), ElementsAre("Fine."));
  EXPECT_THAT(split_sentences("Größe prüfen.\u3000Übermorgen!"), ElementsAre("Größe prüfen.", "Übermorgen!"));
}

TEST(RuleBasedNormalize, LowercasesAndKeepsOnlyLettersAndDigits) {
  EXPECT_EQ(normalize_word("Q3-Budget,"), "q3budget");
  EXPECT_EQ(normalize_word("ÜBER-Größe!"), "übergröße");
  EXPECT_EQ(normalize_word("—"), "");
  EXPECT_EQ(normalize_word("ΣΟΦΟΣ"), "σοφος");  // full lowercasing with final sigma
}

TEST(RuleBasedCues, PlainSubstringsOnLowercasedText) {
  struct Case {
    std::string_view sentence;
    bool action;
    bool decision;
  };
  const Case cases[] = {
      {"I'll send it tomorrow.", true, false},
      {"I\u2019ll send it tomorrow.", false, false},  // typographic apostrophe matches no cue
      {"She hurt her shoulder.", true, false},       // contains "should"
      {"WE DECIDED to ship on Friday.", false, true},
      {"The budget was approved and we need to tell finance.", true, true},
      {"Nothing to see here.", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_action_item_sentence(c.sentence), c.action) << c.sentence;
    EXPECT_EQ(is_decision_sentence(c.sentence), c.decision) << c.sentence;
  }
}

TEST(RuleBasedScore, FollowsTfIdfLengthAndPosition) {
  // Sentence 0 has 3 words (scores 0 whatever its words); "common" is everywhere (weight 0).
  const std::vector<std::string> sentences = {
      "Zebra quokka axolotl.",
      "Common budget planning meeting happened today.",
      "Common roadmap review for the quarter.",
      "Common",
  };
  const auto scores = score_sentences(sentences);
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0], 0.0);
  EXPECT_EQ(scores[3], 0.0);
  // Counted forms: s0 zebra quokka axolotl; s1 common budget planning meeting happened today;
  // s2 common roadmap review quarter; s3 common. T = 14, N = 4.
  const double t = 14.0;
  const double w_common = 3.0 / t * std::log(4.0 / 3.0);  // "common" occurs in 3 of 4
  const double w_once = 1.0 / t * std::log(4.0);
  const double s1 = (w_common + 5 * w_once) / 6.0 * (1.0 + 0.3 * (1.0 - 1.0 / 4.0)) * 1.2;
  const double s2 = (w_common + 3 * w_once) / 4.0 * (1.0 + 0.3 * (1.0 - 2.0 / 4.0)) * 1.2;
  EXPECT_DOUBLE_EQ(scores[1], s1);
  EXPECT_DOUBLE_EQ(scores[2], s2);
}

TEST(RuleBasedScore, LongSentencesLoseTheLengthBonusAndUbiquitousWordsWeighNothing) {
  std::string thirty, thirty_one;
  for (int i = 0; i < 30; ++i) thirty += fmt::format("word{} ", i);
  for (int i = 0; i < 31; ++i) thirty_one += fmt::format("term{} ", i);
  // Two sentences of distinct words: same average (each word once, df 1), position factors differ.
  const auto scores = score_sentences({thirty, thirty_one});
  const double w = 1.0 / 61.0 * std::log(2.0);
  EXPECT_DOUBLE_EQ(scores[0], w * 1.3 * 1.2);
  EXPECT_DOUBLE_EQ(scores[1], w * 1.15);

  const auto same = score_sentences({"alpha beta gamma delta", "alpha beta gamma delta"});
  EXPECT_EQ(same[0], 0.0);
  EXPECT_EQ(same[1], 0.0);
}

TEST(RuleBasedRecap, ShortTextsAreTheirOwnSummary) {
  auto ok = extract_rule_based(all_on("  ok \n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->summary, "ok");
  EXPECT_THAT(ok->key_points, IsEmpty());
  EXPECT_THAT(ok->action_items, IsEmpty());
  EXPECT_THAT(ok->decisions, IsEmpty());

  const std::string four =
      "We reviewed the launch plan. We decided to ship on Friday. Marketing has the copy ready. Support "
      "is briefed.";
  auto r = extract_rule_based(ExtractOptions{four, false, false, true, true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, four);
  EXPECT_THAT(r->key_points, ElementsAre("We reviewed the launch plan.", "We decided to ship on Friday.",
                                         "Marketing has the copy ready.", "Support is briefed."));
  EXPECT_THAT(r->decisions, ElementsAre("We decided to ship on Friday."));
  EXPECT_THAT(r->action_items, IsEmpty());
  EXPECT_THAT(r->open_questions, IsEmpty());
  EXPECT_EQ(r->source, "");
  EXPECT_FALSE(r->persona);
  EXPECT_FALSE(r->persona_insights);
}

TEST(RuleBasedRecap, EmptyAfterTrimmingIsTheEmptyTranscriptError) {
  for (std::string text : {"", " \t\n", "\u00a0\u3000"}) {
    auto r = extract_rule_based(all_on(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, records::SummaryError::Kind::EmptyTranscript);
    EXPECT_EQ(r.error().message(), "Empty transcript — nothing to summarize");
  }
}

TEST(RuleBasedRecap, EqualScoresKeepTextOrderAndSwitchesApply) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    text += "Same words every time. ";
    expected.push_back("Same words every time.");
  }
  auto r = extract_rule_based(all_on(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Same words every time. Same words every time. Same words every time. Same words every "
                        "time. Same words every time.");
  EXPECT_EQ(r->key_points.size(), 7u);

  auto off = extract_rule_based(ExtractOptions{text, false, false, false, false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->summary);
  EXPECT_THAT(off->key_points, IsEmpty());
}

TEST(RuleBasedRecap, PicksTheBestSentencesInTextOrderAndAllCueSentences) {
  const std::string text =
      "Yeah okay so.\n"
      "The Kubernetes migration blocks the billing release for Acme.\n"
      "We agreed to freeze the schema until the migration lands.\n"
      "Right right.\n"
      "Dana will rewrite the ingestion worker in Rust by Friday.\n"
      "Okay.\n"
      "I think that is it.\n"
      "Latency budgets for the checkout service remain unclear.\n"
      "We should follow up with procurement about the Datadog contract.\n"
      "Sure sure sure sure.\n";
  auto r = extract_rule_based(all_on(text));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->summary);
  // Content-rich sentences win over filler; the five are kept in text order.
  EXPECT_EQ(*r->summary,
            "The Kubernetes migration blocks the billing release for Acme. We agreed to freeze the schema until "
            "the migration lands. Dana will rewrite the ingestion worker in Rust by Friday. Latency budgets for "
            "the checkout service remain unclear. We should follow up with procurement about the Datadog "
            "contract.");
  EXPECT_EQ(r->key_points.size(), 7u);
  EXPECT_THAT(r->action_items, ElementsAre("Dana will rewrite the ingestion worker in Rust by Friday.",
                                           "We should follow up with procurement about the Datadog contract."));
  EXPECT_THAT(r->decisions, ElementsAre("We agreed to freeze the schema until the migration lands."));
}

}  // namespace
}  // namespace tw::summary
