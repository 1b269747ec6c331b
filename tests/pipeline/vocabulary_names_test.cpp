// The vocabulary correction measured on sentences of its own: the names, products, places
// and figures of meetings stay as they were said, while genuine mishearings of the
// personas' terms are still mended. Each test prints its count, so a change to the rules
// shows what it costs on either side.
#include "pipeline/vocabulary.hpp"

#include "persona/persona.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tw::pipeline {
namespace {

using enum records::PersonaId;

struct Said {
  records::PersonaId persona;
  std::string in;
  std::string out;  // empty: as said
};

std::string corrected(records::PersonaId persona, const std::vector<std::string>& texts, std::size_t pick) {
  const auto& view = persona::persona_by_id(persona).vocabulary_terms;
  std::vector<TranscriptSegment> segments;
  for (const auto& t : texts) segments.push_back({0, 1, t, "Remote", std::nullopt});
  return apply_vocab_corrections(std::move(segments), {view.begin(), view.end()}).segments.at(pick).text;
}

// Runs every case through its persona's terms and reports how many came out as expected.
void expect_all(const std::vector<Said>& cases, const char* what) {
  std::size_t right = 0;
  for (const auto& c : cases) {
    const std::string& want = c.out.empty() ? c.in : c.out;
    const std::string got = corrected(c.persona, {c.in}, 0);
    right += got == want ? 1 : 0;
    EXPECT_EQ(got, want) << persona::persona_display_name(c.persona);
  }
  std::printf("[ vocabulary ] %s: %zu of %zu as expected\n", what, right, cases.size());
}

TEST(PipelineVocabularyNames, NamesProductsPlacesAndFiguresStayAsSaid) {
  const std::vector<Said> cases = {
      // People, inside a sentence and after a title.
      {Engineering, "Tomorrow Jiri will walk us through the index changes.", ""},
      {Engineering, "The review went well and Kira signed off on the schema.", ""},
      {Engineering, "Yesterday Mr Decker asked about the cache.", ""},
      {Engineering, "We asked Dr. Regis to look at the latency graphs.", ""},
      {Engineering, "The ticket was closed by Ari before lunch.", ""},
      {Engineering, "Please send the rollback plan to Noe.", ""},
      {Engineering, "The canary numbers came from Eli and Isla.", ""},
      {Engineering, "After the standup Azra joined the call about Docker.", ""},
      {Sales, "On Monday Rafi sent the contract to legal.", ""},
      {Sales, "The champion there is Mr. Noda from finance.", ""},
      {Sales, "Our pricing was questioned by Rui and Demi.", ""},
      {Sales, "The renewal call with Neda went long.", ""},
      {Sales, "We met Musa at the conference about the discount.", ""},
      {Sales, "Next week Jane Campion takes over the account.", ""},
      {Product, "The roadmap review with Kai is on Thursday.", ""},
      {Product, "The beta feedback came from Bea and Bela.", ""},
      {Product, "I paired with Sami on the wireframe.", ""},
      {Product, "The cohort study was run by Tami and Mao.", ""},
      {Product, "Our launch plan was drafted by Dao last week.", ""},
      {CustomerSuccess, "The onboarding with Ebru went smoothly.", ""},
      {CustomerSuccess, "The escalation came from Cees at the bank.", ""},
      {CustomerSuccess, "The health score was raised by Kai's team.", ""},
      {General, "The blocker was raised by Linnea and Pawel.", ""},
      // Products and companies.
      {Sales, "They track every deal stage in Pipedrive.", ""},
      {Engineering, "The dashboards moved from Redash to the new tool.", ""},
      {Engineering, "The service was rewritten in Deno over the sprint.", ""},
      {Product, "The wireframes are in Figjam, not in the shared folder.", ""},
      {CustomerSuccess, "Their renewal is tracked in Totango and Vitally.", ""},
      {Sales, "The demo ran on a Poco phone.", ""},
      // Places.
      {Sales, "We opened an office in Kota for the expansion.", ""},
      {Product, "The beta users in Beja liked it.", ""},
      {Product, "Our NPS in Nis went up.", ""},
      {Engineering, "The API team in Apia is small.", ""},
      {Engineering, "The conference in Brno covered the migration.", ""},
      // Figures and other acronyms.
      {Engineering, "Our P90 latency doubled, and the P95 is worse.", ""},
      {Engineering, "The P75 numbers look fine.", ""},
      {Engineering, "The bucket moved from S4 to the archive.", ""},
      {Sales, "The customer needs SAML before the contract.", ""},
      {Sales, "The SOC 2 report goes with the proposal.", ""},
      {Sales, "Send the RFQ with the pricing sheet.", ""},
      {Sales, "Our NDR went up after the renewal push.", ""},
      {Sales, "The MSP resells our contract.", ""},
      {Engineering, "Our SEO traffic fell after the deployment.", ""},
      {Engineering, "Ship the APK after the code review.", ""},
      {Product, "The NPM package is part of the launch.", ""},
      {CustomerSuccess, "They asked for SSL on the knowledge base.", ""},
  };
  expect_all(cases, "names, products, places and figures kept");
}

TEST(PipelineVocabularyNames, ANameSaidInsideASentenceStaysOneAtASentenceStart) {
  const std::vector<std::string> meeting = {"Jiri will present the results.", "Then Jiri takes the index questions.",
                                            "Kubernetis is down again."};
  EXPECT_EQ(corrected(Engineering, meeting, 0), meeting[0]);
  EXPECT_EQ(corrected(Engineering, meeting, 1), meeting[1]);
  // A misheard term at a sentence start, never said as a name, is still mended.
  EXPECT_EQ(corrected(Engineering, meeting, 2), "Kubernetes is down again.");
}

TEST(PipelineVocabularyNames, GenuineMishearingsAreStillMended) {
  const std::vector<Said> cases = {
      {General, "Can we move the standp to ten?", "Can we move the standup to ten?"},
      {General, "Who owns the blokcer on the login page?", "Who owns the blocker on the login page?"},
      {General, "The quartrly plan needs one more pass.", "The quarterly plan needs one more pass."},
      {General, "Write the retrospectiv notes tonight.", "Write the retrospective notes tonight."},
      {Sales, "The qouta for this quarter is tight.", "The quota for this quarter is tight."},
      {Sales, "Put the renewl in the forecast.", "Put the renewal in the forecast."},
      {Sales, "Is the econimic buyer on the call?", "Is the economic buyer on the call?"},
      {Sales, "The procurment team wants a discount.", "The procurement team wants a discount."},
      {Sales, "Log the call in salesforce and hub spot.", "Log the call in Salesforce and HubSpot."},
      {Sales, "We need the nda signed first.", "We need the NDA signed first."},
      {Sales, "Their objecshun was about the price.", "Their objection was about the price."},
      {Engineering, "The kubernetis cluster is out of memory.", "The Kubernetes cluster is out of memory."},
      {Engineering, "Open a jira ticket for the flaky test.", "Open a Jira ticket for the flaky test."},
      {Engineering, "The deploymnt broke the cache.", "The deployment broke the cache."},
      {Engineering, "Track the p99 after the release.", "Track the P99 after the release."},
      {Engineering, "We keep the data in postgress and redis.", "We keep the data in PostgreSQL and Redis."},
      {Engineering, "The throughpt dropped overnight.", "The throughput dropped overnight."},
      {Engineering, "Write a desing doc for the queue.", "Write a design doc for the queue."},
      {Engineering, "Add an integraton test for the parser.", "Add an integration test for the parser."},
      {Product, "The protoype is ready for the demo day.", "The prototype is ready for the demo day."},
      {Product, "The hypothsis did not hold.", "The hypothesis did not hold."},
      {Product, "Put the kpi on the first slide.", "Put the KPI on the first slide."},
      {Product, "The figma file has the new flow.", "The Figma file has the new flow."},
      {Product, "That is clear scope creap.", "That is clear scope creep."},
      {CustomerSuccess, "The onbording took two weeks.", "The onboarding took two weeks."},
      {CustomerSuccess, "Their helth score fell again.", "Their health score fell again."},
      {CustomerSuccess, "Set up sso before the training.", "Set up SSO before the training."},
      {CustomerSuccess, "Check it in gainsite first.", "Check it in Gainsight first."},
      {CustomerSuccess, "The escalaton reached the director.", "The escalation reached the director."},
  };
  expect_all(cases, "genuine mishearings mended");
}

}  // namespace
}  // namespace tw::pipeline
