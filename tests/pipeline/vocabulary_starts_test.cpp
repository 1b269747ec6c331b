// The vocabulary correction where a capital says nothing: names and ordinary words at the
// start of a sentence or of a recogniser segment stay as said, compounds and short words
// stay, and genuine mishearings are still mended there and inside sentences. Each table
// prints its count, so a change to the rules shows what it costs on either side.
#include "pipeline/vocabulary.hpp"

#include "persona/persona.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tw::pipeline {
namespace {

using enum records::PersonaId;

std::vector<std::string> corrected(records::PersonaId persona, const std::vector<std::string>& texts) {
  const auto& view = persona::persona_by_id(persona).vocabulary_terms;
  std::vector<TranscriptSegment> segments;
  for (const auto& t : texts) segments.push_back({0, 1, t, "Remote", std::nullopt});
  std::vector<std::string> out;
  for (auto& s : apply_vocab_corrections(std::move(segments), {view.begin(), view.end()}).segments)
    out.push_back(std::move(s.text));
  return out;
}

// A name (or an ordinary word) a persona's term is near, and the places it is said in:
// opening a segment, after a full stop, opening a segment inside a sentence, and inside one.
struct Name {
  records::PersonaId persona;
  std::string word;
};

std::vector<std::vector<std::string>> places_for(const std::string& w) {
  return {
      {w + ", could you share the numbers from last week?"},
      {"Thanks for the update. " + w + " said the numbers look fine."},
      {"So we asked", w + " about the numbers before the call."},
      {"Yesterday " + w + " confirmed the plan with the team."},
      {"Okay! " + w + "'s team will take the next part."},
  };
}

TEST(PipelineVocabularyStarts, NamesAtSentenceAndSegmentStartsStayAsSaid) {
  const std::vector<Name> names = {
      {Engineering, "Jiri"},    {Engineering, "Jara"},    {Engineering, "Azra"},   {Engineering, "Noda"},
      {Engineering, "Reddit"},  {Engineering, "Redi"},    {Engineering, "Kuba"},   {Engineering, "Dokic"},
      {Engineering, "Lamba"},   {Engineering, "Nodir"},   {Engineering, "Asura"},  {Engineering, "Cashel"},
      {Sales, "Chun"},          {Sales, "Demi"},          {Sales, "Rafi"},         {Sales, "Kota"},
      {Sales, "Medik"},         {Sales, "Bantu"},         {Sales, "Nadja"},        {Sales, "Chum"},
      {Sales, "Kwan"},          {Sales, "Proco"},         {Product, "Linnea"},     {Product, "Beto"},
      {Product, "Persson"},     {Product, "Linea"},       {Product, "Fima"},       {Product, "Notio"},
      {Product, "Alfa"},        {Product, "Tamm"},        {Product, "Cohen"},     {Product, "Lanch"},
      {CustomerSuccess, "Chun"}, {CustomerSuccess, "Beto"}, {CustomerSuccess, "Seta"}, {CustomerSuccess, "Totan"},
      {CustomerSuccess, "Ebru"}, {CustomerSuccess, "Gaines"}, {General, "Sinc"},    {General, "Dana"},
      {General, "Sprinz"},      {General, "Standa"},      {Engineering, "Mateo"},  {Sales, "Ines"},
      {Product, "Kenji"},       {CustomerSuccess, "Olu"},
  };
  std::size_t sentences = 0;
  std::size_t changed = 0;
  for (const auto& n : names) {
    for (const auto& texts : places_for(n.word)) {
      ++sentences;
      const auto got = corrected(n.persona, texts);
      changed += got != texts ? 1 : 0;
      EXPECT_EQ(got, texts) << persona::persona_display_name(n.persona);
    }
  }
  std::printf("[ vocabulary ] names at starts and inside: %zu of %zu sentences changed\n", changed, sentences);
}

TEST(PipelineVocabularyStarts, OrdinaryWordsCompoundsAndPlacesStayAsSaid) {
  const std::vector<std::pair<records::PersonaId, std::string>> cases = {
      {Sales, "We met at a café near the office."},
      {Sales, "A café on the corner took the order."},
      {Sales, "We hiked in Serra da Estrela last summer."},
      {Engineering, "The new theme is blue-grey, not white."},
      {Engineering, "Blue-grey works better for the charts."},
      {Product, "The icons are blue-grey on the beta."},
      {Sales, "Da Silva signed the contract."},
      {Engineering, "The ops team owns the rollback."},
      {Sales, "Reddit threads keep asking about pricing."},
      {Product, "Linnea's team owns the roadmap."},
      {Engineering, "Azra said the Docker images are ready."},
      {Engineering, "Noda will confirm the migration."},
      {CustomerSuccess, "Chun asked about the renewal."},
      {Product, "Persson wants the prototype by Friday."},
      {Product, "Beto ran the beta."},
      {Engineering, "Jiri, could you share the Jira board?"},
      {Sales, "A la carte pricing is on the table."},
      {Engineering, "The well-known bug is back."},
      {Engineering, "A one-off script fixed the index."},
      {Product, "A long-term plan is on the roadmap."},
  };
  std::size_t changed = 0;
  for (const auto& [persona, text] : cases) {
    const auto got = corrected(persona, {text});
    changed += got.at(0) != text ? 1 : 0;
    EXPECT_EQ(got.at(0), text);
  }
  std::printf("[ vocabulary ] ordinary words and compounds: %zu of %zu changed\n", changed, cases.size());
}

// A misheard term and what it is, said inside a sentence and opening one.
struct Misheard {
  records::PersonaId persona;
  std::string said, meant;
};

std::string capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

TEST(PipelineVocabularyStarts, GenuineMishearingsAreMendedInsideAndAtStarts) {
  const std::vector<Misheard> cases = {
      {Sales, "priceing", "pricing"},          {Sales, "bant", "BANT"},
      {Engineering, "pull requst", "pull request"}, {Engineering, "pul request", "pull request"},
      {Sales, "procurment", "procurement"},    {Sales, "qualificaton", "qualification"},
      {Sales, "propsal", "proposal"},          {Sales, "objecton", "objection"},
      {Sales, "competiter", "competitor"},     {Sales, "discont", "discount"},
      {Sales, "renwal", "renewal"},            {Sales, "opportunty", "opportunity"},
      {Sales, "pipline", "pipeline"},          {Sales, "discovry", "discovery"},
      {Sales, "stakholder", "stakeholder"},    {Sales, "meddic", "MEDDIC"},
      {Sales, "salesforse", "Salesforce"},     {Sales, "hub spot", "HubSpot"},
      {Engineering, "kubernetis", "Kubernetes"}, {Engineering, "deploymnt", "deployment"},
      {Engineering, "rolback", "rollback"},    {Engineering, "dokker", "Docker"},
      {Engineering, "migraton", "migration"},  {Engineering, "latncy", "latency"},
      {Engineering, "throughpt", "throughput"}, {Engineering, "postgress", "PostgreSQL"},
      {Engineering, "architecure", "architecture"}, {Engineering, "dependancy", "dependency"},
      {Engineering, "refacter", "refactor"},   {Engineering, "microservise", "microservice"},
      {Engineering, "deprecaton", "deprecation"}, {Engineering, "code reveiw", "code review"},
      {Engineering, "merge conflikt", "merge conflict"}, {Engineering, "integraton test", "integration test"},
      {Engineering, "desing doc", "design doc"}, {Engineering, "tech det", "tech debt"},
      {Engineering, "graph ql", "GraphQL"},    {Engineering, "mongo db", "MongoDB"},
      {Product, "roadmpa", "roadmap"},         {Product, "prototpye", "prototype"},
      {Product, "hypothsis", "hypothesis"},    {Product, "wirefame", "wireframe"},
      {Product, "experimnt", "experiment"},    {Product, "freemiun", "freemium"},
      {Product, "prioritizaton", "prioritization"}, {Product, "retenton", "retention"},
      {Product, "conversoin", "conversion"},   {Product, "confluense", "Confluence"},
      {Product, "user feedbak", "user feedback"}, {Product, "feature reqest", "feature request"},
      {Product, "scope creap", "scope creep"}, {Product, "fig ma", "Figma"},
      {CustomerSuccess, "onbording", "onboarding"}, {CustomerSuccess, "adopton", "adoption"},
      {CustomerSuccess, "escalaton", "escalation"}, {CustomerSuccess, "provisoning", "provisioning"},
      {CustomerSuccess, "enablment", "enablement"}, {CustomerSuccess, "documentaton", "documentation"},
      {CustomerSuccess, "integraton", "integration"}, {CustomerSuccess, "gainsite", "Gainsight"},
      {CustomerSuccess, "health scor", "health score"}, {CustomerSuccess, "suport ticket", "support ticket"},
      {General, "dedline", "deadline"},        {General, "retrospectve", "retrospective"},
      {General, "quartrly", "quarterly"},      {General, "standp", "standup"},
  };
  std::size_t sentences = 0;
  std::size_t mended = 0;
  std::size_t wrong = 0;
  for (const auto& c : cases) {
    const std::vector<std::pair<std::string, std::string>> said = {
        {"We need to talk about the " + c.said + " before Friday.", "We need to talk about the " + c.meant + " before Friday."},
        {"Right. " + capital(c.said) + " came up again in the review.",
         "Right. " + capital(c.meant) + " came up again in the review."},
    };
    for (const auto& [in, want] : said) {
      ++sentences;
      const std::string got = corrected(c.persona, {in}).at(0);
      if (got == want) {
        ++mended;
      } else if (got != in) {
        ++wrong;
        ADD_FAILURE() << "made wrong: " << got;
      } else {
        std::printf("[ vocabulary ] left as said: %s\n", in.c_str());
      }
    }
  }
  std::printf("[ vocabulary ] genuine mishearings: %zu of %zu mended, %zu made wrong\n", mended, sentences, wrong);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GE(mended * 100, sentences * 95);
}

// A word opening a sentence that the same transcript says in lowercase elsewhere is no name;
// one it says as a name inside a sentence stays a name.
TEST(PipelineVocabularyStarts, TheRestOfTheTranscriptDecidesAStart) {
  EXPECT_EQ(corrected(Engineering, {"Is the dokker image built?", "Dokker needs a rebuild."}),
            (std::vector<std::string>{"Is the Docker image built?", "Docker needs a rebuild."}));
  EXPECT_EQ(corrected(Engineering, {"Ask Noda about it.", "Noda will confirm."}),
            (std::vector<std::string>{"Ask Noda about it.", "Noda will confirm."}));
}

}  // namespace
}  // namespace tw::pipeline
