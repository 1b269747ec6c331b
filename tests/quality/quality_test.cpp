// Transcript quality scoring: each check's findings, penalties and the pass mark.
#include "quality/quality.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::quality {
namespace {

using records::TranscriptSegment;

std::vector<TranscriptSegment> segs(const std::vector<std::string>& texts) {
  std::vector<TranscriptSegment> out;
  double t = 0;
  for (const auto& text : texts) {
    out.push_back({t, t + 1, text, "You", std::nullopt});
    t += 1;
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::string repeat_words(std::string_view word, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(word);
  return out;
}

// Distinct filler words, so no check but the one under test fires.
std::string prose(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " word" : "word") + std::to_string(i);
  return out;
}

TEST(QualityScoring, TrivialContent) {
  test::LogCapture logs;
  auto r = assess_transcript_quality("ok thanks", {}, "en");
  EXPECT_EQ(r.issues, (std::vector<std::string>{"Transcript is empty or trivial (8 non-whitespace chars)"}));
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.passed);
  auto events = logs.find(log::Level::Warn, "Transcript quality check FAILED: empty/trivial content");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::quality");
  EXPECT_EQ(assess_transcript_quality(" \u00e9\u00e9\u00e9\u00e9\u00e9 \u3000 \u00e9\u00e9\u00e9\u00e9", {}, "").issues.size(), 1u);
  auto ten = assess_transcript_quality("abcde fghij", {}, "en");
  EXPECT_TRUE(ten.passed);
  EXPECT_EQ(ten.score, 1.0);
  EXPECT_TRUE(ten.issues.empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Transcript quality check passed"));
}

TEST(QualityScoring, ConsecutiveRepetition) {
  const std::vector<std::string> thanks = {"Thank you.", "thank you", "Thank you!"};
  auto r = assess_transcript_quality(join_texts(thanks), segs(thanks), "en");
  EXPECT_EQ(r.issues, (std::vector<std::string>{"Repetition detected: \"thank you\" repeated 3 consecutive times"}));
  EXPECT_EQ(r.score, 0.0);
  EXPECT_FALSE(r.passed);

  auto text = assess_transcript_quality("Thank you. Thank you. Thank you.", {}, "en");
  EXPECT_EQ(text.issues, (std::vector<std::string>{"Text repetition detected: \"thank you\" repeated 3 times"}));

  // One segment alone never repeats; punctuation-only segments are skipped by the walk.
  EXPECT_TRUE(assess_transcript_quality("Thank you thank you", segs({"Thank you thank you"}), "en").issues.empty());
  const std::vector<std::string> dots = {"...", "...", "?!", "alpha beta gamma"};
  EXPECT_TRUE(assess_transcript_quality(join_texts(dots), segs(dots), "en").issues.empty());

  // Half the units repeated: penalty 0.5, score 0.5, which still passes.
  const std::vector<std::string> half = {"one thing", "one thing", "other stuff", "more stuff"};
  auto h = assess_transcript_quality(join_texts(half), segs(half), "en");
  EXPECT_DOUBLE_EQ(h.score, 0.5);
  EXPECT_TRUE(h.passed);
}

TEST(QualityScoring, ScatteredRepetition) {
  const std::vector<std::string> texts = {"alpha beta gamma", "delta epsilon zeta", "eta theta iota",
                                          "kappa lambda mu",  "alpha beta gamma",   "delta epsilon zeta",
                                          "eta theta iota",   "kappa lambda mu",    "only two"};
  auto r = assess_transcript_quality(join_texts(texts), segs(texts), "en");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], "Scattered repetition: 4 distinct phrases each repeated 2+ times (8/9 segments affected)");
  EXPECT_DOUBLE_EQ(r.score, 0.5);  // 8/9 × 0.8 capped at 0.5
  // Three phrases are not enough.
  std::vector<std::string> three(texts.begin() + 1, texts.end());
  three.erase(three.begin() + 3);
  EXPECT_TRUE(assess_transcript_quality(join_texts(three), segs(three), "en").issues.empty());
}

TEST(QualityScoring, UnexpectedScript) {
  const std::string chinese = "\u4eca\u5929\u6211\u4eec\u8ba8\u8bba\u4e00\u4e0b\u9879\u76ee\u7684\u8fdb\u5ea6";
  auto en = assess_transcript_quality(chinese, {}, "en");
  EXPECT_EQ(en.issues, (std::vector<std::string>{"Unicode garbage detected: 100% of characters are in non-Latin scripts"}));
  EXPECT_DOUBLE_EQ(en.score, 0.2);
  EXPECT_TRUE(assess_transcript_quality(chinese, {}, "auto").issues.empty());
  EXPECT_TRUE(assess_transcript_quality(chinese, {}, "fr").issues.empty());
  EXPECT_EQ(assess_transcript_quality(chinese, {}, "EN-US").issues.size(), 1u);
  const std::string cyrillic = "\u041f\u0440\u0438\u0432\u0435\u0442 \u043a\u0430\u043a \u0434\u0435\u043b\u0430 \u0441\u0435\u0433\u043e\u0434\u043d\u044f";
  EXPECT_TRUE(assess_transcript_quality(cyrillic, {}, "en").issues.empty());
  // Mostly Latin with language unset: checked; 4 Greek letters of 20 characters is 20%.
  auto mixed = assess_transcript_quality("abcdefghijklmnop \u03b1\u03b2\u03b3\u03b4", {}, "");
  EXPECT_EQ(mixed.issues, (std::vector<std::string>{"Unicode garbage detected: 20% of characters are in non-Latin scripts"}));
  EXPECT_DOUBLE_EQ(mixed.score, 0.6);
  // 7 of 46 characters is just above the 15% threshold.
  auto half = assess_transcript_quality("abcdefghijklmnopqrstuvwxyzabcdefghijklm\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d", {}, "en");
  EXPECT_EQ(half.issues, (std::vector<std::string>{"Unicode garbage detected: 15% of characters are in non-Latin scripts"}));
}

TEST(QualityScoring, TemplateFiller) {
  auto once = assess_transcript_quality(prose(97) + " Thanks for watching", {}, "en");
  EXPECT_EQ(once.issues, (std::vector<std::string>{"Template filler detected: \"thanks for watching\" appears 1 times"}));
  EXPECT_DOUBLE_EQ(once.score, 0.5);  // 0.25 × 1 × 2.0

  EXPECT_TRUE(assess_transcript_quality(prose(30) + " (Applause)", {}, "en").issues.empty());
  auto twice = assess_transcript_quality(prose(30) + " (Applause) (applause)", {}, "en");
  EXPECT_EQ(twice.issues, (std::vector<std::string>{"Template filler detected: \"(applause)\" appears 2 times"}));

  // Many rows fire; each adds its issue, the penalty stops at 0.8.
  auto many = assess_transcript_quality("[music] [applause] [silence] amara.org please subscribe " + prose(200), {}, "en");
  EXPECT_EQ(many.issues.size(), 5u);
  EXPECT_DOUBLE_EQ(many.score, 0.2);
  // Long transcripts scale the weights down (200 / 202 words).
  auto scaled = assess_transcript_quality("[music] amara.org " + prose(200), {}, "en");
  EXPECT_DOUBLE_EQ(scaled.score, 1.0 - (0.2 + 0.25) * 200.0 / 202.0);

  // Overlapping rows count separately.
  auto foreign = assess_transcript_quality(prose(50) + " (speaking in foreign language) (speaking in foreign language)", {}, "en");
  EXPECT_EQ(foreign.issues, (std::vector<std::string>{
                                "Template filler detected: \"(speaking in foreign language)\" appears 2 times",
                                "Template filler detected: \"speaking in foreign language\" appears 2 times"}));
}

TEST(QualityScoring, PhraseLoops) {
  auto no = assess_transcript_quality(repeat_words("no", 20), {}, "en");
  EXPECT_EQ(no.issues, (std::vector<std::string>{
                           "Phrase loop detected: \"no\" repeated 20 consecutive times (phrase length 1 words)"}));
  EXPECT_DOUBLE_EQ(no.score, 0.2);

  // A longer phrase with a higher severity replaces the earlier finding.
  std::string text = prose(20) + " " + repeat_words("we need to ship it", 6);
  auto loop = assess_transcript_quality(text, {}, "en");
  ASSERT_EQ(loop.issues.size(), 1u);
  EXPECT_EQ(loop.issues[0], "Phrase loop detected: \"we need to ship it\" repeated 6 consecutive times (phrase length 5 words)");
  EXPECT_DOUBLE_EQ(loop.score, 1.0 - 0.9 * 30.0 / 50.0);

  // Punctuation is cleaned away before comparing; 7 repeats of one word are not enough.
  auto clean = assess_transcript_quality(prose(13) + " " + repeat_words("Yes,", 7), {}, "en");
  EXPECT_TRUE(clean.issues.empty());
  std::vector<std::string> issues = {"a", "Phrase loop detected: x", "b", "Phrase loop detected: y"};
  drop_phrase_loop_issues(issues);
  EXPECT_EQ(issues, (std::vector<std::string>{"a", "b"}));
}

TEST(QualityScoring, ParentheticalSegments) {
  const std::vector<std::string> texts = {"(music)", "(music)", "Hello there friends", "(music)", "Another line here"};
  auto r = assess_transcript_quality(join_texts(texts), segs(texts), "en");
  EXPECT_EQ(r.issues,
            (std::vector<std::string>{"Repetition detected: \"music\" repeated 2 consecutive times",
                                      "Template filler detected: \"(music)\" appears 3 times",
                                      "Parenthetical annotations: 3/5 segments are audio/music descriptions"}));
  EXPECT_DOUBLE_EQ(r.score, 0.0);
}

TEST(QualityScoring, PunctuationSpam) {
  std::vector<std::string> texts = {"...", "alpha one", "...", "beta two", "...", "gamma three",
                                    "...", "delta four", "...", "epsilon five"};
  auto r = assess_transcript_quality(join_texts(texts), segs(texts), "en");
  EXPECT_EQ(r.issues, (std::vector<std::string>{
                          "Punctuation-only spam: 5/10 segments contain no actual words (likely whisper "
                          "hallucination on silence)"}));
  EXPECT_DOUBLE_EQ(r.score, 1.0 - 0.55);
  texts[8] = "zeta six";
  EXPECT_TRUE(assess_transcript_quality(join_texts(texts), segs(texts), "en").issues.empty());

  auto text = assess_transcript_quality("hello there... ?!?! ... ,,, ;;; ---- !!!! ok", {}, "en");
  ASSERT_EQ(text.issues.size(), 1u);
  EXPECT_EQ(text.issues[0], "Punctuation-only spam: 67% of non-whitespace characters are pure punctuation");
}

TEST(QualityScoring, NormalizeForRepetition) {
  EXPECT_EQ(normalize_for_repetition("Thank you!"), "thank you");
  EXPECT_EQ(normalize_for_repetition("  thank   YOU."), "thank you");
  EXPECT_EQ(normalize_for_repetition("..."), "");
  EXPECT_EQ(normalize_for_repetition("Caf\u00c9 \u2014 ok"), "caf\u00e9 \u2014 ok");
}

}  // namespace
}  // namespace tw::quality
