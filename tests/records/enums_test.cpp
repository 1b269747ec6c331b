// The settings enumerations: exact name matching, the two reader entries and round trips.
#include "records/enums.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tw::records;
using nlohmann::json;

namespace {

template <typename E>
void expect_round_trip() {
  for (E v : all_variants<E>()) {
    std::string text = to_json_string(v);
    EXPECT_EQ(text, "\"" + std::string(to_string(v)) + "\"");
    auto back = from_json<E>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v);
    auto from_value = from_json_value<E>(json(std::string(to_string(v))));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, v);
  }
}

}  // namespace

TEST(RecordsEnums, EveryVariantRoundTrips) {
  expect_round_trip<WhisperModel>();
  expect_round_trip<LanguageMode>();
  expect_round_trip<SummaryMode>();
  expect_round_trip<ExportFormat>();
  expect_round_trip<CaptureSource>();
  expect_round_trip<LocalLlmModel>();
  expect_round_trip<WhisperBackend>();
  expect_round_trip<AutoDetectAction>();
  expect_round_trip<PersonaId>();
  EXPECT_EQ(all_variants<PersonaId>().size(), 5u);
  EXPECT_EQ(to_string(LocalLlmModel::Gemma3_1b), "gemma3_1b");
  EXPECT_EQ(debug_name(SummaryMode::LlmCloud), "LlmCloud");
  EXPECT_EQ(debug_name(PersonaId::CustomerSuccess), "CustomerSuccess");
}

TEST(RecordsEnums, NamesMatchExactly) {
  EXPECT_EQ(deserialize_whisper_model(json("small")).value(), WhisperModel::Small);
  for (const char* bad : {"Small", "SMALL", " small", "smal", "small "}) {
    auto r = deserialize_whisper_model(json(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("unknown variant `{}`, expected one of `baseEn`, `smallEn`, "
                                               "`small`, `medium`, `largeV3Turbo`",
                                               bad));
  }
  EXPECT_EQ(deserialize_whisper_backend(json("coreml")).value(), WhisperBackend::CoreMl);
  EXPECT_EQ(to_json_string(*deserialize_whisper_backend(json("coreml"))), "\"core-ml\"");
  EXPECT_EQ(deserialize_whisper_backend(json("core_ml")).error().message(),
            "unknown variant `core_ml`, expected one of `auto`, `vulkan`, `metal`, `core-ml`, `coreml`, `cpu`");
  EXPECT_FALSE(deserialize_whisper_backend(json("COREML")));
  EXPECT_EQ(deserialize_persona_id(json("x")).error().message(),
            "unknown variant `x`, expected one of `general`, `sales`, `engineering`, `product`, `customer-success`");
  EXPECT_EQ(deserialize_language_mode(json("x")).error().message(),
            "unknown variant `x`, expected `english-only` or `multilingual`");
}

TEST(RecordsEnums, ValueEntryAcceptsASingleMemberObjectHoldingNull) {
  EXPECT_EQ(deserialize_summary_mode(json::object({{"llm-local", nullptr}})).value(), SummaryMode::LlmLocal);
  struct Case { json v; const char* error; };
  const Case cases[] = {
      {json::object({{"llm-local", 1}}), "invalid type: integer `1`, expected unit variant"},
      {json::object({{"llm-local", nullptr}, {"rule-based", nullptr}}), "invalid value: map, expected map with a single key"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json::object({{"nope", 1}}), "unknown variant `nope`, expected one of `rule-based`, `llm-local`, `llm-cloud`"},
      {json(nullptr), "invalid type: null, expected string or map"},
      {json(true), "invalid type: boolean `true`, expected string or map"},
      {json(2), "invalid type: integer `2`, expected string or map"},
      {json::array({"llm-local"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_summary_mode(c.v);
    ASSERT_FALSE(r) << c.v.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RecordsEnums, TextEntryReadsStoredValues) {
  EXPECT_EQ(deserialize_capture_source_text("\"both\"  \n").value(), CaptureSource::Both);
  EXPECT_EQ(deserialize_capture_source_text(" \"b\\u006fth\"").value(), CaptureSource::Both);
  EXPECT_EQ(deserialize_capture_source_text("{ \"both\" : null }").value(), CaptureSource::Both);
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"\"both\"x", "trailing characters at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"both", "expected value at line 1 column 1"},
      {"{\"both\":1}", "invalid type: integer `1`, expected unit variant at line 1 column 9"},
      {"{\"both\":tru}", "expected ident at line 1 column 12"},
      {"{\"both\":[1,}}", "expected value at line 1 column 12"},
      {"{\"both\":null,\"mic\":null}", "expected `}` at line 1 column 13"},
      {"{\"both\" null}", "expected `:` at line 1 column 9"},
      {"\"Both\"", "unknown variant `Both`, expected one of `loopback`, `microphone`, `both` at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_capture_source_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}
