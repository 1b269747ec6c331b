// The transcript as models read it, code-fence removal and the reading of chat answers.
#include "summary/llm.hpp"

#include "summary/local_llm.hpp"

#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::summary {
namespace {

using records::PersonaId;
using records::TranscriptSegment;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TranscriptSegment seg(double start, double end, std::string text, std::string label) {
  return TranscriptSegment{start, end, std::move(text), std::move(label), std::nullopt};
}

nlohmann::json answer_with_content(const std::string& content, std::string finish = "stop") {
  return nlohmann::json{{"choices", {{{"finish_reason", finish}, {"message", {{"content", content}}}}}}};
}

TEST(TranscriptFormat, GroupsRunsOfOneSpeakerWithTheirFirstTimes) {
  EXPECT_EQ(format_transcript_for_llm("plain text", {}), "plain text");
  EXPECT_EQ(format_transcript_for_llm("x", {seg(0, 4, "a", "Remote"), seg(4, 9, " b ", "Remote")}),
            "[00:00 - 00:04] Remote: a b");
  // Blank segments are skipped and do not break a run; placeholder labels read "Speaker".
  EXPECT_EQ(format_transcript_for_llm("x", {seg(0, 2, "hi", "You"), seg(2, 3, "  ", "Remote"),
                                            seg(3, 5, "again", "You"), seg(61.9, 70, "yo", "speaker_0"),
                                            seg(71, 72, "there", ""), seg(-3, 3725, "z", "speaker_1")}),
            "[00:00 - 00:02] You: hi again\n"
            "[01:01 - 01:10] Speaker: yo there\n"
            "[00:00 - 62:05] speaker_1: z");
  EXPECT_EQ(format_transcript_for_llm("x", {seg(std::nan(""), std::numeric_limits<double>::infinity(), "n", "A")}),
            "[00:00 - 307445734561825860:15] A: n");
  EXPECT_EQ(format_transcript_for_llm("fallback", {seg(0, 1, " ", "You"), seg(1, 2, "", "Remote")}), "fallback");
}

TEST(CodeFence, RemovesOnlyTheLowercaseJsonOpenerAndTheCloser) {
  EXPECT_EQ(strip_code_fence("```json\n{}\n```"), "\n{}\n");
  EXPECT_EQ(strip_code_fence("```\n{}```"), "\n{}");
  EXPECT_EQ(strip_code_fence("```JSON {}```"), "JSON {}");
  EXPECT_EQ(strip_code_fence("{}"), "{}");
}

TEST(ActionItemElement, StringsObjectsAndOthers) {
  using nlohmann::json;
  struct Case {
    json element;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {{{"owner", "Ana"}, {"task", "send the deck"}, {"due_date", "Friday"}}, "Ana to send the deck (by Friday)"},
      {{{"task", "book the room"}, {"deadline", "Monday"}}, "book the room (by Monday)"},
      {{{"task", "t"}, {"due_date", ""}, {"deadline", "Monday"}}, "t"},
      {{{"owner", "Bo"}}, "Bo to "},
      {{{"due_date", "Friday"}}, std::nullopt},
      {{{"owner", 3}, {"task", true}}, std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({"a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_action_item(c.element), c.text) << c.element.dump();
}

TEST(ChatAnswer, ErrorsAndEmptyContentFailWithTheirTexts) {
  using nlohmann::json;
  struct Case {
    json answer;
    std::string message;
  };
  const Case cases[] = {
      {{{"error", {{"message", "quota"}}}}, "Summary generation failed: API error: quota"},
      {{{"error", nullptr}}, "Summary generation failed: API error: Unknown API error"},
      {{{"error", {{"message", 5}}}, {"choices", json::array()}}, "Summary generation failed: API error: Unknown API error"},
      {{{"choices", json::array()}},
       "Summary generation failed: LLM returned empty content — model used all tokens for reasoning. Try a "
       "shorter transcript or re-process."},
      {answer_with_content("   \n"),
       "Summary generation failed: LLM returned empty content — model used all tokens for reasoning. Try a "
       "shorter transcript or re-process."},
      {answer_with_content("```JSON no recap```"),
       "Summary generation failed: Failed to parse LLM output as JSON: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_response(c.answer, PersonaId::General);
    ASSERT_FALSE(r) << c.answer.dump();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ChatAnswer, EmptyContentLogsTheUsageFigures) {
  test::LogCapture logs;
  nlohmann::json answer = answer_with_content("", "length");
  answer["usage"] = {{"prompt_tokens", 900}, {"completion_tokens", 16000},
                     {"completion_tokens_details", {{"reasoning_tokens", 16000}}}};
  ASSERT_FALSE(parse_chat_response(answer, PersonaId::General));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "LLM response truncated (finish_reason=length) — output may be incomplete"));
  auto events = logs.find(log::Level::Error, "LLM returned empty content — likely reasoning tokens exhausted the budget");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::summary::llm");
  EXPECT_EQ(events[0].field("finish_reason"), "length");
  EXPECT_EQ(events[0].field("prompt_tokens"), "900");
  EXPECT_EQ(events[0].field("reasoning_tokens"), "16000");
}

// The cloud answer and the local tool's output are read alike: a lead-in before the JSON,
// a code fence around it, and action items written as objects.
TEST(RecapReader, BothRoutesReadTheSameAnswers) {
  const std::string object = R"({"summary":"Notes go out.","action_items":["Bo to book the room",)"
                             R"({"owner":"Ana","task":"send the notes","due_date":"Friday"}]})";
  for (const std::string& content : {object, "Sure! Here is the recap: " + object + " Hope it helps.",
                                     "```json\n" + object + "\n```", "```JSON " + object + "```"}) {
    auto cloud = parse_chat_response(answer_with_content(content), PersonaId::General);
    auto local = parse_local_llm_output(content, PersonaId::General);
    for (const auto* r : {&cloud, &local}) {
      ASSERT_TRUE(*r) << content << ": " << r->error().message();
      EXPECT_EQ((*r)->summary, "Notes go out.");
      EXPECT_THAT((*r)->action_items, ElementsAre("Bo to book the room", "Ana to send the notes (by Friday)")) << content;
    }
  }
  // No JSON at all still fails on both, with each route's own text.
  auto cloud = parse_chat_response(answer_with_content("Sure! No recap today."), PersonaId::General);
  ASSERT_FALSE(cloud);
  EXPECT_THAT(cloud.error().message(), ::testing::StartsWith("Summary generation failed: Failed to parse LLM output as JSON: "));
  EXPECT_FALSE(parse_local_llm_output("Sure! No recap today.", PersonaId::General));
}

TEST(ChatAnswer, ReadsAFencedRecapWithPersonaBlock) {
  test::LogCapture logs;
  const std::string content =
      "  ```json\n{\"summary\":\"Deal moves on.\",\"key_points\":[\"Budget set\",7],"
      "\"action_items\":[{\"owner\":\"Ana\",\"task\":\"send the deck\",\"due_date\":\"Friday\"}],"
      "\"decisions\":[\"Pilot in May\"],\"open_questions\":[\"Who signs?\"],"
      "\"deal_signals\":[\"Signal: asked for \\\"pricing\\\"\"]}\n```  ";
  auto r = parse_chat_response(answer_with_content(content), PersonaId::Sales);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary, "Deal moves on.");
  EXPECT_THAT(r->key_points, ElementsAre("Budget set"));
  EXPECT_THAT(r->action_items, ElementsAre("Ana to send the deck (by Friday)"));
  EXPECT_THAT(r->decisions, ElementsAre("Pilot in May"));
  EXPECT_THAT(r->open_questions, ElementsAre("Who signs?"));
  EXPECT_EQ(r->source, "");
  EXPECT_EQ(r->persona, "Sales");
  EXPECT_EQ(r->persona_insights, R"(["Signal: asked for \"pricing\""])");
  // The model's words are not logged above DEBUG.
  for (const auto& e : logs.events()) {
    if (e.level > log::Level::Debug) {
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("pricing"), std::string::npos) << e.message;
    }
  }
  auto done = logs.find(log::Level::Info, "LLM recap generated");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("key_points"), "1");
}

TEST(ChatAnswer, PersonaBlockRules) {
  const std::string with_blocks =
      R"({"summary":"s","tech_details":{"b":1,"a":[1, 2]},"deal_signals":null,"customer_signals":["x"]})";
  auto general = parse_chat_response(answer_with_content(with_blocks), PersonaId::General);
  ASSERT_TRUE(general);
  EXPECT_EQ(general->persona, "General");
  EXPECT_FALSE(general->persona_insights);

  auto eng = parse_chat_response(answer_with_content(with_blocks), PersonaId::Engineering);
  ASSERT_TRUE(eng);
  EXPECT_EQ(eng->persona_insights, R"({"a":[1,2],"b":1})");

  auto sales = parse_chat_response(answer_with_content(with_blocks), PersonaId::Sales);
  ASSERT_TRUE(sales);
  EXPECT_FALSE(sales->persona_insights) << "a null block counts as none";

  auto product = parse_chat_response(answer_with_content(with_blocks), PersonaId::Product);
  ASSERT_TRUE(product);
  EXPECT_FALSE(product->persona_insights);
  EXPECT_EQ(product->persona, "Product");
}

TEST(ChatAnswer, NonObjectJsonYieldsAnEmptyRecapWithPersona) {
  auto r = parse_chat_response(answer_with_content("[1,2,3]"), PersonaId::CustomerSuccess);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->summary);
  EXPECT_THAT(r->key_points, IsEmpty());
  EXPECT_THAT(r->action_items, IsEmpty());
  EXPECT_EQ(r->persona, "Customer Success");
  EXPECT_FALSE(r->persona_insights);
}

}  // namespace
}  // namespace tw::summary
