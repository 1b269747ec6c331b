// Vocabulary correction towards a term list, and its helpers.
#include "pipeline/vocabulary.hpp"

#include "persona/persona.hpp"
#include "records/settings.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::pipeline {
namespace {

TranscriptSegment seg(std::string text) { return {0, 1, std::move(text), "You", 5}; }

std::string correct(const std::string& text, const std::vector<std::string>& terms) {
  return apply_vocab_corrections({seg(text)}, terms).segments.at(0).text;
}

TEST(PipelineVocabulary, CorrectionCases) {
  struct Case {
    std::vector<std::string> terms;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"Salesforce"}, "update salesforce today", "update Salesforce today"},
      {{"Salesforce"}, "see (salesforce),", "see (Salesforce),"},
      {{"Salesforce"}, "salesforce's pipeline", "Salesforce's pipeline"},
      {{"Salesforce"}, "salesforce\u2019s pipeline", "Salesforce\u2019s pipeline"},
      {{"Kubernetes"}, "deploy to kubernetis.", "deploy to Kubernetes."},
      {{"Kubernetes"}, "the kube cluster", "the kube cluster"},
      {{"HubSpot"}, "log it in hub spot today", "log it in HubSpot today"},
      {{"Figma"}, "fig ma file", "Figma file"},
      {{"Jira"}, "the jeera board", "the Jira board"},
      // An ordinary word is never turned into another, not even into the term's plural; a
      // misspelling still is.
      {{"story points"}, "add story point", "add story point"},
      {{"story points"}, "add story pointz", "add story points"},
      {{"action item"}, "review the action items", "review the action items"},
      {{"quarterly"}, "the third quarter", "the third quarter"},
      {{"follow-up"}, "she follows up", "she follows up"},
      {{"follow-up"}, "send the folowup today", "send the follow-up today"},
      {{"follow-up"}, "send the followup today", "send the follow-up today"},
      // A correction never leaves the term's word doubled beside it: the wider window takes
      // the word along instead.
      {{"follow-up"}, "a followup up", "a follow-up"},
      {{"PostgreSQL"}, "we moved to postgres ql.", "we moved to PostgreSQL ql."},
      {{"SLA", "SLO", "SLI"}, "check the slo", "check the SLO"},
      {{"REST"}, "a rest call", "a rest call"},
      {{"PR"}, "open a pr", "open a PR"},
      {{"PR"}, "open a pa", "open a pa"},
      {{"  Kubernetes  "}, "deploy  to kubernetis now", "deploy to Kubernetes now"},
      {{"Kubernetes"}, "keep  this", "keep  this"},
      // A wider window never swallows a neighbour of a word that is already right...
      {{"Kubernetes"}, "Kubernetes is right", "Kubernetes is right"},
      {{"sprint"}, "we finished the sprint today", "we finished the sprint today"},
      {{"Jira"}, "Jira is down again", "Jira is down again"},
      {{"Jira"}, "JIRA is down", "Jira is down"},
      {{"Google Cloud"}, "google cloud is up", "Google Cloud is up"},
      // ...nor drops a whole word that takes no part in the misspelling,
      {{"Google Cloud"}, "on google the cloud", "on google the cloud"},
      {{"Salesforce"}, "big salesforce deal", "big Salesforce deal"},
  };
  for (const auto& c : cases) EXPECT_EQ(correct(c.in, c.terms), c.out) << c.in;
}

TEST(PipelineVocabulary, OrdinarySpeechKeepsEveryWordUnderEachPersona) {
  // The default persona first: its terms apply to every transcript unless changed.
  std::vector<records::PersonaId> ids = {records::default_app_settings().persona};
  for (const auto& p : persona::persona_registry()) ids.push_back(p.id);
  const std::vector<std::string> sentences = {
      "we finished the sprint today", "Jira is down again", "the standup is at ten",
      "is the deadline today", "a blocker for us", "a quick sync on it",
      "the pipeline is green", "my Kubernetes is fine",
      // Inflected ordinary words are ordinary too.
      "She follows up tomorrow.", "He followed the plan to the letter.", "We are following up on the budget.",
      "The items on the list are done.", "We reviewed the action items.", "That is the team's decision.",
      "Budget review for the third quarter.",
  };
  for (auto id : ids) {
    const auto& view = persona::persona_by_id(id).vocabulary_terms;
    const std::vector<std::string> terms(view.begin(), view.end());
    for (const auto& sentence : sentences)
      EXPECT_EQ(correct(sentence, terms), sentence) << persona::persona_display_name(id);
  }
}

TEST(PipelineVocabulary, CountsEveryReplacementAndRebuildsText) {
  test::LogCapture logs;
  auto result = apply_vocab_corrections(
      {seg("deploy  to kubernetis now"), seg("keep  this"), seg("kubernetis and kubernetes")},
      {"Kubernetes", "   ", "Kubernetes"});
  EXPECT_EQ(result.text, "deploy to Kubernetes now keep  this Kubernetes and Kubernetes");
  EXPECT_EQ(result.segments[2].speaker_id, 5);
  auto events = logs.find(log::Level::Info, "Applied vocabulary corrections to transcript");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::pipeline::vocab_correction");
  // Words taken for the first term are not considered again for the duplicate.
  EXPECT_EQ(events[0].field("corrections"), "3");
  EXPECT_EQ(events[0].field("vocab_terms"), "2");
}

TEST(PipelineVocabulary, BlankTermsLeaveEverythingAndJoinUntrimmed) {
  test::LogCapture logs;
  auto result = apply_vocab_corrections({seg(" a "), seg("b ")}, {" ", ""});
  EXPECT_EQ(result.text, " a  b ");
  EXPECT_EQ(result.segments[0].text, " a ");
  EXPECT_TRUE(logs.events().empty());
}

TEST(PipelineVocabulary, TrimWordEdges) {
  struct Case {
    std::string word, prefix, core, suffix;
  };
  const std::vector<Case> cases = {
      {"(salesforce),", "(", "salesforce", "),"},
      {"a-b.", "", "a-b", "."},
      {"salesforce's", "", "salesforce", "'s"},
      {"x\u2019s", "", "x", "\u2019s"},
      {"'s", "'", "s", ""},
      {"...", "...", "", ""},
      {"\u00abcaf\u00e9\u00bb", "\u00ab", "caf\u00e9", "\u00bb"},
      {"\u0663\u0664!", "", "\u0663\u0664", "!"},
  };
  for (const auto& c : cases) {
    const auto e = trim_word_edges(c.word);
    EXPECT_EQ(e.prefix, c.prefix) << c.word;
    EXPECT_EQ(e.core, c.core) << c.word;
    EXPECT_EQ(e.suffix, c.suffix) << c.word;
  }
}

TEST(PipelineVocabulary, CommonWords) {
  EXPECT_TRUE(is_common_word("a"));
  EXPECT_TRUE(is_common_word("didn't"));
  EXPECT_TRUE(is_common_word("zone"));
  EXPECT_FALSE(is_common_word("Zone"));
  EXPECT_FALSE(is_common_word("kubernetes"));
  EXPECT_FALSE(is_common_word(""));
  // Longer ordinary words, and the inflections of every listed word.
  for (const char* word : {"quarter", "follow", "follows", "followed", "following", "items", "teams",
                           "zones", "planned", "planning", "making", "studies", "carried"})
    EXPECT_TRUE(is_common_word(word)) << word;
  for (const char* word : {"kubernetis", "followup", "quarterley", "jeera"}) EXPECT_FALSE(is_common_word(word)) << word;
}

TEST(PipelineVocabulary, PhoneticKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres", "PSTKRS"}, {"hubspot", "HPSPT"},  {"kubernetes", "KPRNTS"}, {"transcription", "TRNSKR"},
      {"transfix", "TRNSFKS"}, {"knight", "NT"},     {"thompson", "0MPSN"},    {"science", "SSNS"},
      {"each", "AX"},          {"laugh", "LK"},      {"judge", "JJ"},          {"thumb", "0MP"},
      {"aerial", "RL"},        {"jeera", "JR"},      {"Jira", "JR"},           {"", ""},
      {"123", ""},             {"nation", "NXN"},    {"wright", "RT"},         {"queue", "K"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(phonetic_key(in), key) << in;
}

}  // namespace
}  // namespace tw::pipeline
