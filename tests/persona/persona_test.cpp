// The persona registry: records per id, derived names and keys, and the frame every full
// and compact prompt shares.
#include "persona/persona.hpp"

#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tw::persona {
namespace {

using records::PersonaId;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Expected {
  PersonaId id;
  std::string_view display;
  std::optional<std::string_view> block;
  std::size_t terms;
  std::string_view instruction;
  std::string_view first_term;
  std::string_view last_term;
};

const Expected kExpected[] = {
    {PersonaId::General, "General", std::nullopt, 10, "Produce structured meeting notes from this transcript.",
     "action item", "quarterly"},
    {PersonaId::Sales, "Sales", "deal_signals", 47, "Produce structured sales call notes from this transcript.",
     "pipeline", "follow-up"},
    {PersonaId::Engineering, "Engineering", "tech_details", 64,
     "Produce structured technical meeting notes from this transcript.", "API", "design doc"},
    {PersonaId::Product, "Product", "product_insights", 55,
     "Produce structured product meeting notes from this transcript.", "roadmap", "funnel"},
    {PersonaId::CustomerSuccess, "Customer Success", "customer_signals", 51,
     "Produce structured customer success call notes from this transcript.", "onboarding", "Salesforce"},
};

std::string full_schema(const Expected& e) {
  std::string s = R"({"summary":"...","key_points":["..."],"action_items":["..."],"decisions":["..."],)";
  if (e.block) s += "\"" + std::string(*e.block) + "\":[\"...\"],";
  return s + R"("open_questions":["..."]})";
}

TEST(PersonaRegistry, EachIdYieldsItsRecordNamesAndKeys) {
  auto registry = persona_registry();
  ASSERT_EQ(registry.size(), 5u);
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE(std::string(e.display));
    const Persona& p = persona_by_id(e.id);
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(&p, &registry[i]) << "registry order follows PersonaId";
    EXPECT_EQ(persona_display_name(e.id), e.display);
    EXPECT_EQ(persona_block_key(e.id), e.block);
    EXPECT_EQ(p.user_instruction, e.instruction);
    ASSERT_EQ(p.vocabulary_terms.size(), e.terms);
    EXPECT_EQ(p.vocabulary_terms.front(), e.first_term);
    EXPECT_EQ(p.vocabulary_terms.back(), e.last_term);
    EXPECT_THAT(std::string(p.transcription_context), StartsWith("This is a"));
  }
  EXPECT_EQ(persona_by_id(PersonaId::General).transcription_context,
            "This is a professional meeting between colleagues. They are discussing work topics, making "
            "decisions, and assigning action items.");
}

TEST(PersonaRegistry, UnknownIdFallsBackToGeneralWithAnError) {
  test::LogCapture logs;
  const Persona& p = persona_by_id(static_cast<PersonaId>(42));
  EXPECT_EQ(p.id, PersonaId::General);
  auto events = logs.find(log::Level::Error, "PersonaId variant missing from registry — falling back to General");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::persona");
  EXPECT_EQ(events[0].field("id"), "42");
}

TEST(PersonaRegistry, ConcurrentFirstUseBuildsOneRegistry) {
  std::vector<const Persona*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = &persona_by_id(PersonaId::Product); });
  }
  for (auto& th : threads) th.join();
  for (const Persona* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(PersonaPrompts, FullPromptsFollowTheFrame) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(std::string(e.display));
    const std::string prompt(persona_by_id(e.id).system_prompt);
    EXPECT_GE(prompt.size(), 2600u);
    EXPECT_LE(prompt.size(), 3100u);
    // Role paragraph, then the headings in order.
    const auto role_end = prompt.find("NOT transcript excerpts.\n\n## CRITICAL RULES — VIOLATIONS WILL CAUSE REJECTION\n");
    ASSERT_NE(role_end, std::string::npos);
    std::vector<std::string> headings = {"## CRITICAL RULES", "## OUTPUT SECTIONS", "### summary\n",
                                         "### key_points\n", "### action_items\n", "### decisions\n"};
    if (e.block) headings.push_back("### " + std::string(*e.block) + "\n");
    headings.push_back("### open_questions\n");
    headings.push_back("## RESPONSE FORMAT\n");
    std::size_t at = 0;
    for (const auto& h : headings) {
      const auto pos = prompt.find(h, at);
      ASSERT_NE(pos, std::string::npos) << h;
      at = pos;
    }
    for (int rule = 1; rule <= 6; ++rule) EXPECT_THAT(prompt, HasSubstr(fmt::format("\n{}. **", rule)));
    EXPECT_THAT(prompt, HasSubstr("A 2-4 sentence"));
    EXPECT_THAT(prompt, HasSubstr("Up to 7 important discussion topics"));
    EXPECT_THAT(prompt, HasSubstr("Up to 7 action items, ordered by urgency"));
    EXPECT_THAT(prompt, HasSubstr("\"[Person] to [specific task] [by deadline if stated]\""));
    EXPECT_THAT(prompt, HasSubstr("Up to 5 decisions, ordered by significance"));
    EXPECT_THAT(prompt, HasSubstr("Up to 5 unresolved items, ordered by importance"));
    EXPECT_THAT(prompt, EndsWith("\nReturn ONLY valid JSON. No markdown, no commentary, no ```json fences.\n" +
                                 full_schema(e) + "\nUse empty arrays [] for sections with no items."));
  }
  EXPECT_THAT(std::string(persona_by_id(PersonaId::General).system_prompt),
              HasSubstr("\"[Speaker] to verify worker council and data privacy requirements\""));
  EXPECT_THAT(std::string(persona_by_id(PersonaId::CustomerSuccess).system_prompt),
              HasSubstr("- \"Praise: [positive feedback about product/team]\""));
}

TEST(PersonaPrompts, CompactPromptsFollowTheFrame) {
  const std::string_view owners[] = {"[Alice]", "[Sales Rep]", "[DevName]", "[PM Name]", "[CS Manager]"};
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE(std::string(e.display));
    const std::string prompt(persona_by_id(e.id).local_system_prompt);
    EXPECT_GE(prompt.size(), 900u);
    EXPECT_LE(prompt.size(), 1100u);
    EXPECT_THAT(prompt, HasSubstr("\n\nRULES:\n1. Synthesize — do NOT copy sentences verbatim from the transcript.\n"
                                  "2. Remove filler words (so, yeah, you know, basically, kind of).\n"
                                  "3. Each bullet must be self-contained and professional.\n4. "));
    EXPECT_THAT(prompt, HasSubstr("\n5. Keep total output under 400 words.\n"));
    EXPECT_THAT(prompt, HasSubstr("ACTION ITEM FORMAT:\nBAD: "));
    EXPECT_THAT(prompt, HasSubstr("GOOD: \"" + std::string(owners[i]) + " to "));
    const auto schema_at = prompt.find("OUTPUT FORMAT — return ONLY valid JSON, no markdown fences:\n{\"summary\":\"2-3 sentence ");
    ASSERT_NE(schema_at, std::string::npos);
    EXPECT_THAT(prompt, HasSubstr(R"("action_items":["up to 7 items as [Person] to [task] [by deadline]"],"decisions":["up to 5 as Decided: [what]"],)"));
    EXPECT_THAT(prompt, EndsWith("\"open_questions\":[\"up to 5 unresolved items\"]}\n\nUse empty arrays [] for sections with no items."));
    if (e.block) EXPECT_THAT(prompt, HasSubstr("],\"" + std::string(*e.block) + "\":[\"up to 5 as "));
  }
  EXPECT_THAT(std::string(persona_by_id(PersonaId::Sales).local_system_prompt),
              HasSubstr(R"({"summary":"2-3 sentence deal brief","key_points":["up to 5 important points, ordered by deal impact"])"));
}

}  // namespace
}  // namespace tw::persona
