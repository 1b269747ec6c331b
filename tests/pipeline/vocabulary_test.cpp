// Vocabulary correction towards a term list, and its helpers.
#include "pipeline/vocabulary.hpp"

#include "persona/persona.hpp"
#include "pipeline/detail/spelling.hpp"
#include "records/settings.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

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

std::vector<std::string> persona_terms(records::PersonaId id) {
  const auto& view = persona::persona_by_id(id).vocabulary_terms;
  return {view.begin(), view.end()};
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
      // Plurals and past forms of the terms themselves.
      "The blockers are listed in the tracker.", "All the stakeholders signed off on it.",
      "Our standups have been running long.", "We talked to two influencers last week.",
      "She refactored the parser over the weekend.", "The schemas changed again.",
      "Both APIs return the same error.", "We missed two SLAs in March.",
      "The wireframes are in the shared folder.", "The integrations need more testing.",
      "We ran three trainings for the new hires.", "The deadlines moved to Friday.",
      "Those sprints were too short.", "We deployed the containers yesterday.",
      "Two renewals are due next month.", "Our competitors lowered their prices.",
      "The migrations ran overnight.", "We synced on it this morning.",
      // "I" after a short word.
      "So I will leave early today.", "If I may, let me add one thing.", "As I said, the numbers look fine.",
      "So I guess we can move on.", "Then I can send it over.", "And I think that works.",
      // First names, titles and roles.
      "Dan will share the slides.", "Tom and Pam are out on Friday.", "Tim said the budget is fine.",
      "Ask Jim about the budget.", "Mr. Smith will call us back.", "Dr. Patel reviewed the plan.",
      "Mrs. Jones sent the invoice.", "Our CEO approved the budget.",
      // Product names that are English words, and phrases that read like a term run apart.
      "We run it on Kubernetes, Docker and Redis.", "The notes are in Notion and Confluence.",
      "Our tickets are tracked in Linear.", "We moved the job to Lambda.", "It runs on Azure.",
      "We will follow up tomorrow.", "Our sales force is growing.", "She likes to tango on weekends.",
      "The red is too dark.", "Let's mock up the screen.", "We had 50 users at 10:30.",
  };
  for (auto id : ids) {
    const auto terms = persona_terms(id);
    for (const auto& sentence : sentences)
      EXPECT_EQ(correct(sentence, terms), sentence) << persona::persona_display_name(id);
  }
}

TEST(PipelineVocabulary, MisheardTermsAreStillCorrectedUnderThePersona) {
  struct Case {
    records::PersonaId persona;
    std::string in, out;
  };
  using records::PersonaId;
  const std::vector<Case> cases = {
      {PersonaId::Engineering, "We use dokcer and kubernetis.", "We use Docker and Kubernetes."},
      {PersonaId::Engineering, "We moved it to postgress last week.", "We moved it to PostgreSQL last week."},
      {PersonaId::Engineering, "The jeera board is full.", "The Jira board is full."},
      {PersonaId::Sales, "Log it in hub spot today.", "Log it in HubSpot today."},
      {PersonaId::Sales, "Update salesforce today.", "Update Salesforce today."},
      {PersonaId::General, "The stakeholdr list is long.", "The stakeholder list is long."},
      {PersonaId::General, "Ask the bloker owner.", "Ask the blocker owner."},
      {PersonaId::General, "The retrospectiv is at four.", "The retrospective is at four."},
      {PersonaId::General, "Send the followup today.", "Send the follow-up today."},
      {PersonaId::General, "Our standupp ran long.", "Our standup ran long."},
  };
  for (const auto& c : cases) EXPECT_EQ(correct(c.in, persona_terms(c.persona)), c.out) << c.in;
}

TEST(PipelineVocabulary, WithoutADictionaryOnlyCaseFixesAndJoinsAreMade) {
  const detail::SpellingDictionary missing("/nonexistent/en_US", {});
  ASSERT_FALSE(missing.loaded());
  struct Case {
    std::vector<std::string> terms;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {{"Salesforce"}, "update salesforce today", "update Salesforce today"},
      {{"HubSpot"}, "log it in hub spot today", "log it in HubSpot today"},
      {{"Kubernetes"}, "deploy to kubernetis.", "deploy to kubernetis."},
      {{"ROI"}, "so I will leave", "so I will leave"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::apply_vocab_corrections_with({seg(c.in)}, c.terms, missing).segments.at(0).text, c.out) << c.in;
  }
}

TEST(PipelineVocabulary, SpellingDictionaryKnowsEnglishAndThePersonasTerms) {
  const auto& english = detail::english_dictionary();
  ASSERT_TRUE(english.loaded()) << "the en_US dictionary (Debian package hunspell-en-us) is missing";
  // Without the personas' words their inflections are unknown.
  const detail::SpellingDictionary plain(std::string(detail::kEnglishDictionaryBase), {});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"blockers", true},    {"standups", true}, {"refactored", true}, {"APIs", true},   {"SLAs", true},
      {"wireframes", true},  {"Kubernetes", true}, {"Mr", true},       {"Dr", true},     {"Dan", true},
      {"CEO", true},         {"Docker", true},   {"Sam", true},        {"sam", false},   {"api", false},
      {"kubernetis", false}, {"jeera", false},   {"stakeholdr", false}, {"followupp", false},
  };
  for (const auto& [word, spelled] : cases) EXPECT_EQ(english.spelled(word), spelled) << word;
  for (const char* word : {"standups", "APIs", "Kubernetes"}) EXPECT_FALSE(plain.spelled(word)) << word;
}

TEST(PipelineVocabulary, ConcurrentCorrectionsAgreeWithOneAtATime) {
  const auto terms = persona_terms(records::PersonaId::Engineering);
  std::vector<TranscriptSegment> segments;
  for (int i = 0; i < 200; ++i) segments.push_back(seg("so I guess we deploy to kubernetis and the blockers are listed"));
  const auto expected = apply_vocab_corrections(segments, terms).text;
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = apply_vocab_corrections(segments, terms).text; });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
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
  // The few longer ordinary words that spell a term with no letter changed, and the
  // inflections of every listed word.
  for (const char* word : {"quarter", "tango", "streams", "persons", "items", "teams", "zones", "planned",
                           "planning", "making", "studies", "carried"})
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
