// Recaps are made of what was said: the program's notices in a stored transcript (a part
// that could not be transcribed, the bounds of a low-confidence section) are no speech for
// the rule-based recap, and the language models are told of a missing part in a note.
#include "summary/transcript_notices.hpp"

#include "summary/extractor.hpp"
#include "summary/llm.hpp"
#include "summary/local_llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::summary {
namespace {

using records::TranscriptSegment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// As the chunked transcription writes them; the recogniser's error may quote brackets.
const std::string kMissing =
    "\u26A0\uFE0F [Transcription missing 5:00\u20139:00 \u2014 chunk 2 could not be transcribed: Transcription "
    "failed: whisper-cli exited with exit code: 1: [ERROR] model load failed. Check the file.]";
const std::string kWeakStart =
    "\u26A0\uFE0F [Low-confidence transcription \u2014 quality score 0.25/1.00, please verify against audio]";
const std::string kWeakEnd = "\u26A0\uFE0F [End low-confidence section]";

TEST(TranscriptNotices, SpeechIsToldApartFromTheNotices) {
  struct Case {
    std::string text;
    std::string speech;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"We ship Friday. " + kMissing + " Then we test.", "We ship Friday. Then we test.", {"5:00\u20139:00"}},
      {kMissing, "", {"5:00\u20139:00"}},
      {"Last words. " + kMissing, "Last words.", {"5:00\u20139:00"}},
      {kWeakStart + " maybe we ship " + kWeakEnd + " Yes.", "maybe we ship Yes.", {}},
      // An error cut short leaves its own bracket open: the notice still ends at its close.
      {"A. \u26A0\uFE0F [Transcription missing 0:00\u20131:00 \u2014 chunk 1 could not be transcribed: load [cut] B.",
       "A. B.",
       {"0:00\u20131:00"}},
      {"  keep  this  ", "  keep  this  ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speech_only(c.text), c.speech) << c.text;
    EXPECT_EQ(missing_spans(c.text), c.missing) << c.text;
  }
}

bool holds_a_notice(const std::string& text) {
  return text.find("\u26A0") != std::string::npos || text.find("Transcription") != std::string::npos ||
         text.find("chunk") != std::string::npos || text.find("whisper") != std::string::npos ||
         text.find("confidence") != std::string::npos;
}

TEST(TranscriptNotices, RuleBasedRecapIsMadeOfSpeechAlone) {
  const std::string long_text = "The launch moves to Friday. We decided to keep the price. " + kMissing +
                                " Ana will send the notes by Monday. " + kWeakStart +
                                " The budget review needs to happen this week. " + kWeakEnd +
                                " Marketing wants a new banner. Sales asked for more demos.";
  for (const std::string& text : {long_text, "Short call. " + kMissing + " We agreed to ship."}) {
    auto recap = extract_rule_based(ExtractOptions{text});
    ASSERT_TRUE(recap) << text;
    ASSERT_TRUE(recap->summary);
    EXPECT_FALSE(holds_a_notice(*recap->summary)) << *recap->summary;
    for (const auto* list : {&recap->key_points, &recap->action_items, &recap->decisions}) {
      for (const auto& item : *list) EXPECT_FALSE(holds_a_notice(item)) << item;
    }
    EXPECT_FALSE(recap->key_points.empty());
    EXPECT_FALSE(recap->decisions.empty());
  }
  EXPECT_EQ(extract_rule_based(ExtractOptions{"Short call. " + kMissing + " We agreed to ship."})->summary,
            "Short call. We agreed to ship.");
  // A transcript of notices alone has nothing said to recap.
  for (const std::string& text : {kMissing, kWeakStart + " " + kWeakEnd}) {
    auto recap = extract_rule_based(ExtractOptions{text});
    ASSERT_FALSE(recap);
    EXPECT_EQ(recap.error().message(), records::SummaryError::empty_transcript().message());
  }
}

TEST(TranscriptNotices, ModelsReadANoteWhereAPartIsMissing) {
  const std::string note = "(The recording from 5:00\u20139:00 is missing here: it could not be transcribed.)";
  const std::vector<TranscriptSegment> segments = {
      {0, 10, "We ship Friday.", "Remote", std::nullopt},
      {300, 310, kMissing + " Then we test.", "Remote", std::nullopt},
      {310, 320, kWeakStart + " maybe later " + kWeakEnd, "Remote", std::nullopt},
  };
  EXPECT_EQ(format_transcript_for_llm("ignored", segments),
            "[00:00 - 00:10] Remote: We ship Friday.\n" + note + "\n[05:00 - 05:10] Remote: Then we test. maybe later");
  EXPECT_EQ(format_transcript_for_llm("We ship Friday. " + kMissing + " Then we test.", {}),
            "We ship Friday.\n" + note + "\nThen we test.");
  // The local engine has nothing to recap in notices alone, before it looks for its tool.
  auto local = generate_local_recap(kMissing, {{540, 540, kMissing, "speaker_0", std::nullopt}}, "/nonexistent/bin",
                                    "/nonexistent/models", records::LocalLlmModel::Phi4Mini, records::PersonaId::General);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), records::SummaryError::empty_transcript().message());
}

}  // namespace
}  // namespace tw::summary
