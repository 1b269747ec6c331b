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

// Correct speech that sits close to the personas' terms: names that are a persona's
// acronym, ordinary words that name a product, terms that start a sentence, verbs of the
// terms, and phrases one word away from a term of several.
TEST(PipelineVocabulary, CorrectSpeechNearTheTermsKeepsEveryWord) {
  const std::vector<std::string> sentences = {
      // Names that are terms in some persona.
      "Tam Nguyen will walk us through the numbers.", "Sam and Mau joined the call late.",
      "Please ping Roi about the hotel.", "I met Sam at the airport.", "Ask Tam whether Roi has the keys.",
      "Mau sent the agenda this morning.", "Dau is out until Monday.", "Then Sam said it was fine.",
      // Ordinary words that are product names or acronyms.
      "We fit the linear regression again.", "I like the notion that we ship early.",
      "The azure sky made the photos great.", "The spiced cider was a hit.", "We sow the seeds in spring.",
      "Our champion of the week is Priya.", "The lambda in that formula is small.",
      "The docker unloaded the crates.", "She has a real medic on the team.", "My betta fish died.",
      "A sprit holds the sail.", "Poodles are a pood of their own.",
      // Terms that start a sentence keep their capital.
      "Coverage of the event was good.", "Upstream is where the data comes from.",
      "Downstream teams were not told.", "Retention went up last month.", "Adoption is slow in Europe.",
      "Onboarding starts on Monday.", "Sprint planning is at ten.", "Pipeline reviews take too long.",
      "Churn is our biggest worry.", "Expansion into Spain is planned.", "Pricing is still open.",
      "Discovery calls are booked.", "Latency looks fine today.", "Alignment matters more than speed.",
      "Scope is fixed for now.", "Training starts next week.", "Escalation went to the director.",
      "Documentation is out of date.", "Conversion fell after the change.", "Backlog grooming is on Friday.",
      "Beta users liked it.", "Renewal is due in May.", "Migration finished overnight.",
      // Verbs of the terms.
      "We onboarded eleven new hires.", "Rashida onboards the interns.", "Kenji upsold three accounts.",
      "Benji specced the chairs.", "Lena upsells every renewal.", "They cross-sold the add-on.",
      "We synced on it twice.", "The team rebased the branch.", "She is refactoring the parser.",
      "We deprecated the old endpoint.", "They prioritized the fixes.", "We prototyped it in a day.",
      "The screens were wireframed last week.", "He scoped the work carefully.", "The accounts churned in March.",
      "We benchmarked the queries.", "The data was cached and indexed.", "They escalated the ticket.",
      "Who is speccing the new room?", "We onboard two people a week.",
      // One word away from a term of several, and right as it is.
      "Early success made the team confident.", "The decision making was slow.",
      "She is a market researcher.", "Add one story point to it.", "We reviewed the action items.",
      "The next step is a call.", "Our code reviewer is on leave.", "In the case of a delay we wait.",
      "The health store sells tea.", "We made a use of it.", "Our executive sponsorship ended.",
      "The support tickets are closed.", "Two feature requests came in.", "That is the point of contacts.",
      "We will follow up tomorrow.", "We trade off speed for safety.", "The blue green wall is new.",
  };
  for (const auto& p : persona::persona_registry()) {
    const auto terms = persona_terms(p.id);
    for (const auto& sentence : sentences)
      EXPECT_EQ(correct(sentence, terms), sentence) << persona::persona_display_name(p.id);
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

// Mishearings of the personas' terms: misspelled words, terms in the wrong letter case, terms
// run apart (also at their own hyphen or slash), and one English word misheard inside a term
// of several. A single English word is left as it was said ("sprit", "medic").
TEST(PipelineVocabulary, MishearingsOfThePersonasTermsAreMended) {
  struct Case {
    records::PersonaId persona;
    std::string in, out;
  };
  using enum records::PersonaId;
  const std::vector<Case> cases = {
      // General.
      {General, "Note the action idem for Dana.", "Note the action item for Dana."},
      {General, "Add an action iten for it.", "Add an action item for it."},
      {General, "Send a follow-op email.", "Send a follow-up email."},
      {General, "A quick folow up note.", "A quick follow-up note."},
      {General, "The dedline is Friday.", "The deadline is Friday."},
      {General, "That is a bloker for us.", "That is a blocker for us."},
      {General, "Ask every stakholder first.", "Ask every stakeholder first."},
      {General, "We moved the standupp.", "We moved the standup."},
      {General, "The retrospectve ran long.", "The retrospective ran long."},
      {General, "Plan the next sprnt today.", "Plan the next sprint today."},
      {General, "The quartely numbers are in.", "The quarterly numbers are in."},
      {General, "A short synk after lunch.", "A short sync after lunch."},
      {General, "Dedline moved again.", "Deadline moved again."},
      {General, "The sprit starts Monday.", "The sprit starts Monday."},
      // Sales.
      {Sales, "Set the clothes date for May.", "Set the close date for May."},
      {Sales, "The close dat moved.", "The close date moved."},
      {Sales, "Our pipline is thin.", "Our pipeline is thin."},
      {Sales, "We hit the qouta.", "We hit the quota."},
      {Sales, "Check the deal stag first.", "Check the deal stage first."},
      {Sales, "The qualificaton call went well.", "The qualification call went well."},
      {Sales, "Book a discovry call.", "Book a discovery call."},
      {Sales, "Send the propsal today.", "Send the proposal today."},
      {Sales, "The proof of consept works.", "The proof of concept works."},
      {Sales, "Legal runs procurment.", "Legal runs procurement."},
      {Sales, "She is our champian there.", "She is our champion there."},
      {Sales, "Find the economic buyr.", "Find the economic buyer."},
      {Sales, "Who is the decision makr?", "Who is the decision maker?"},
      {Sales, "The medic score is low.", "The medic score is low."},
      {Sales, "Fill in the meddic fields.", "Fill in the MEDDIC fields."},
      {Sales, "Handle the objecton calmly.", "Handle the objection calmly."},
      {Sales, "A new competiter showed up.", "A new competitor showed up."},
      {Sales, "The prcing page is live.", "The pricing page is live."},
      {Sales, "Offer a discont of ten.", "Offer a discount of ten."},
      {Sales, "The renwal is in June.", "The renewal is in June."},
      {Sales, "Try to upsel them.", "Try to upsell them."},
      {Sales, "A cross sel motion.", "A cross-sell motion."},
      {Sales, "Churm is up.", "Churn is up."},
      {Sales, "Log it in hub spot.", "Log it in HubSpot."},
      {Sales, "Update salesforce now.", "Update Salesforce now."},
      {Sales, "Update sales forse today.", "Update Salesforce today."},
      {Sales, "The buying comittee meets.", "The buying committee meets."},
      {Sales, "List the next stepps.", "List the next steps."},
      {Sales, "The opportunty is large.", "The opportunity is large."},
      {Sales, "Sign the nda first.", "Sign the NDA first."},
      {Sales, "Our crm is slow.", "Our CRM is slow."},
      {Sales, "The roi is clear.", "The ROI is clear."},
      {Sales, "Send the rfp back.", "Send the RFP back."},
      // Engineering.
      {Engineering, "Watch for a braking change.", "Watch for a breaking change."},
      {Engineering, "Fix the CI CD setup.", "Fix the CI/CD setup."},
      {Engineering, "The cicd job failed.", "The CI/CD job failed."},
      {Engineering, "Call the graph ql endpoint.", "Call the GraphQL endpoint."},
      {Engineering, "Split the monolit first.", "Split the monolith first."},
      {Engineering, "A new mikroservice.", "A new microservice."},
      {Engineering, "The deploymnt failed.", "The deployment failed."},
      {Engineering, "Plan a rolback.", "Plan a rollback."},
      {Engineering, "Use a canery release.", "Use a canary release."},
      {Engineering, "Deploy to kubernetis.", "Deploy to Kubernetes."},
      {Engineering, "Deploy to kubernetes.", "Deploy to Kubernetes."},
      {Engineering, "Run it in dokker.", "Run it in Docker."},
      {Engineering, "Open a pul request.", "Open a pull request."},
      {Engineering, "Do the code reveiw.", "Do the code review."},
      {Engineering, "Resolve the merge conflikt.", "Resolve the merge conflict."},
      {Engineering, "Groom the baklog.", "Groom the backlog."},
      {Engineering, "Check the jeera board.", "Check the Jira board."},
      {Engineering, "Check JIRA first.", "Check Jira first."},
      {Engineering, "Estimate the story pointz.", "Estimate the story points."},
      {Engineering, "The latncy is high.", "The latency is high."},
      {Engineering, "Measure the throughpt.", "Measure the throughput."},
      {Engineering, "Define the slo.", "Define the SLO."},
      {Engineering, "Run the migraton.", "Run the migration."},
      {Engineering, "Update the shema.", "Update the schema."},
      {Engineering, "Warm the cashe.", "Warm the cache."},
      {Engineering, "Put it in redis.", "Put it in Redis."},
      {Engineering, "Move to postgress.", "Move to PostgreSQL."},
      {Engineering, "Store it in mongo db.", "Store it in MongoDB."},
      {Engineering, "Pay down the tech det.", "Pay down the tech debt."},
      {Engineering, "Time to refacter it.", "Time to refactor it."},
      {Engineering, "Add a unit tst.", "Add a unit test."},
      {Engineering, "The integraton test failed.", "The integration test failed."},
      {Engineering, "Raise the coverge.", "Raise the coverage."},
      {Engineering, "A new dependancy.", "A new dependency."},
      {Engineering, "Fix it up stream.", "Fix it up stream."},
      {Engineering, "The architecure review.", "The architecture review."},
      {Engineering, "Write the desing doc.", "Write the design doc."},
      {Engineering, "Deploy on azure.", "Deploy on azure."},
      // Product.
      {Product, "Update the roadmpa.", "Update the roadmap."},
      {Product, "Work on prioritisation.", "Work on prioritization."},
      {Product, "Our north star metrik.", "Our north star metric."},
      {Product, "Read the user feedbak.", "Read the user feedback."},
      {Product, "A new feature reqest.", "A new feature request."},
      {Product, "Draft the wirefame.", "Draft the wireframe."},
      {Product, "Build a protoype.", "Build a prototype."},
      {Product, "Show the mock up.", "Show the mock up."},
      {Product, "Run an A B test.", "Run an A/B test."},
      {Product, "Run an AB test.", "Run an A/B test."},
      {Product, "The experimnt ended.", "The experiment ended."},
      {Product, "Test the hypothsis.", "Test the hypothesis."},
      {Product, "The march cohrt.", "The march cohort."},
      {Product, "Ship the mvp.", "Ship the MVP."},
      {Product, "A cross functional team.", "A cross-functional team."},
      {Product, "Write the user storey.", "Write the user story."},
      {Product, "A clear use kase.", "A clear use case."},
      {Product, "Watch the scope creap.", "Watch the scope creep."},
      {Product, "A hard trade-of.", "A hard trade-off."},
      {Product, "Design it in figma.", "Design it in Figma."},
      {Product, "Design it in fig ma.", "Design it in Figma."},
      {Product, "The competitve analysis.", "The competitive analysis."},
      {Product, "Do the market reserch.", "Do the market research."},
      {Product, "The betta is open.", "The betta is open."},
      {Product, "A freemiun plan.", "A freemium plan."},
      {Product, "The sales funel.", "The sales funnel."},
      // Customer Success.
      {CustomerSuccess, "Make it the point of contract.", "Make it the point of contact."},
      {CustomerSuccess, "The onbording call.", "The onboarding call."},
      {CustomerSuccess, "Track the adopton.", "Track the adoption."},
      {CustomerSuccess, "Shorten the time to valu.", "Shorten the time to value."},
      {CustomerSuccess, "Their health scor dropped.", "Their health score dropped."},
      {CustomerSuccess, "Prepare the qbr deck.", "Prepare the QBR deck."},
      {CustomerSuccess, "The quartely business review.", "The quarterly business review."},
      {CustomerSuccess, "An executiv business review.", "An executive business review."},
      {CustomerSuccess, "Retension is the goal.", "Retention is the goal."},
      {CustomerSuccess, "Handle the escalaton.", "Handle the escalation."},
      {CustomerSuccess, "Open a suport ticket.", "Open a support ticket."},
      {CustomerSuccess, "Our responce time.", "Our response time."},
      {CustomerSuccess, "The resoluton time.", "The resolution time."},
      {CustomerSuccess, "Give product feedbak.", "Give product feedback."},
      {CustomerSuccess, "Join early acces.", "Join early access."},
      {CustomerSuccess, "The executive sponser.", "The executive sponsor."},
      {CustomerSuccess, "Agree the succes plan.", "Agree the success plan."},
      {CustomerSuccess, "Hit the milstone.", "Hit the milestone."},
      {CustomerSuccess, "Set up sso.", "Set up SSO."},
      {CustomerSuccess, "The provisoning failed.", "The provisioning failed."},
      {CustomerSuccess, "Plan the enablment.", "Plan the enablement."},
      {CustomerSuccess, "The knowledge bace.", "The knowledge base."},
      {CustomerSuccess, "Check gainsite.", "Check Gainsight."},
      {CustomerSuccess, "Check churn zero.", "Check ChurnZero."},
      {CustomerSuccess, "The pood is here.", "The pood is here."},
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

TEST(PipelineVocabulary, SpellingDictionaryKnowsTheTermsVerbsAndWhatEnglishSays) {
  const auto& english = detail::english_dictionary();
  ASSERT_TRUE(english.loaded());
  // The verb forms of the terms, which their noun endings miss.
  for (const char* word : {"onboard", "onboards", "onboarded", "upsold", "upselling", "cross-sold", "specced",
                           "speccing"})
    EXPECT_TRUE(english.spelled(word)) << word;
  // English as written, the added vocabulary aside.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Sam", true},   {"linear", true},     {"SOW", true},         {"spiced", true},  {"Retention", true},
      {"JIRA", false}, {"salesforce", false}, {"Kubernetes", false}, {"Roi", false},    {"onboarding", false},
  };
  for (const auto& [word, english_word] : cases) EXPECT_EQ(english.english_as_written(word), english_word) << word;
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
