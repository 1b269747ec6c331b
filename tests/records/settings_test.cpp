// The settings record: the default document, the reader's rules and the validation.
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cmath>

using namespace tw::records;
using nlohmann::json;

namespace {

json required_only() {
  return json{{"whisperModel", "small"}, {"enableVad", true},         {"vadThreshold", 0.5},
              {"audioRetentionDays", 30}, {"summaryMode", "rule-based"}, {"exportFormat", "json"}};
}

std::string settings_error(const json& v) {
  auto r = read_app_settings(v);
  return r ? std::string("<read>") : r.error().message();
}

}  // namespace

TEST(RecordsSettings, DefaultRecordWritesTheGoldenDocumentAndReadsBack) {
  std::string golden = tw::test::read_file(std::filesystem::path(RECORDS_GOLDEN_DIR) / "default_settings.json");
  std::string written = app_settings_response(default_app_settings());
  EXPECT_EQ(written, golden);
  auto back = from_json<AppSettings>(written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, default_app_settings());
}

TEST(RecordsSettings, EveryFieldRoundTripsThroughTheWriterAndReader) {
  AppSettings s;
  s.whisper_model = WhisperModel::LargeV3Turbo;
  s.target_language = "de";
  s.vad_threshold = 0.35f;
  s.openai_api_key = "  sk-\"quoted\"\\key\n";
  s.openai_endpoint = "";
  s.expected_speakers = 0;
  s.whisperx_model = "";
  s.whisper_backend = WhisperBackend::CoreMl;
  s.persona = PersonaId::CustomerSuccess;
  s.parallel_chunks = 255;
  s.launch_at_login = true;
  std::string text = app_settings_response(s);
  EXPECT_NE(text.find("\"vadThreshold\":0.35,"), std::string::npos);
  EXPECT_NE(text.find("\"whisperBackend\":\"core-ml\""), std::string::npos);
  auto back = from_json<AppSettings>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(RecordsSettings, ObjectWithOnlyTheRequiredKeysTakesTheMissingKeyValues) {
  auto r = read_app_settings(required_only());
  ASSERT_TRUE(r) << r.error().message();
  AppSettings want = default_app_settings();
  want.summary_mode = SummaryMode::RuleBased;
  want.export_format = ExportFormat::Json;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->whisperx_model, "small");
}

TEST(RecordsSettings, ReaderRefusals) {
  auto without = [](std::initializer_list<const char*> keys) {
    json v = required_only();
    for (auto k : keys) v.erase(k);
    return v;
  };
  auto with = [](const char* key, json value) {
    json v = required_only();
    v[key] = std::move(value);
    return v;
  };
  auto patched = [](json v, const json& patch) {
    v.update(patch);
    return v;
  };
  struct Case { json input; std::string error; };
  const Case cases[] = {
      {without({"summaryMode"}), "missing field `summaryMode`"},
      {without({"whisperModel", "exportFormat"}), "missing field `whisperModel`"},
      // Members are taken in byte order: audioRetentionDays comes before vadThreshold.
      {patched(with("vadThreshold", "x"), json{{"audioRetentionDays", -1}}),
       "invalid value: integer `-1`, expected u32"},
      {with("audioRetentionDays", 30.0), "invalid type: floating point `30.0`, expected u32"},
      {with("audioRetentionDays", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("parallelChunks", 256), "invalid value: integer `256`, expected u8"},
      {with("whisperxModel", nullptr), "invalid type: null, expected a string"},
      {with("enableVad", nullptr), "invalid type: null, expected a boolean"},
      {with("vadThreshold", nullptr), "invalid type: null, expected f32"},
      {with("targetLanguage", 5), "invalid type: integer `5`, expected a string"},
      {with("whisperModel", "Small"),
       "unknown variant `Small`, expected one of `baseEn`, `smallEn`, `small`, `medium`, `largeV3Turbo`"},
      {patched(without({"whisperModel"}), json{{"WhisperModel", "small"}}), "missing field `whisperModel`"},
      {json("x"), "invalid type: string \"x\", expected struct AppSettings"},
      {json::array({"small", nullptr, true, 0.5, 30, "llm-cloud"}),
       "invalid length 6, expected struct AppSettings with 36 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_error(c.input), c.error) << c.input.dump();
}

TEST(RecordsSettings, ReaderAcceptsTheLenientForms) {
  json v = required_only();
  v["vadThreshold"] = 1;
  v["audioRetentionDays"] = 30;
  v["whisperxModel"] = "";
  v["openaiApiKey"] = "";
  v["expectedSpeakers"] = 0;
  v["unknownKey"] = json::object({{"deep", {1, 2}}});
  v["captureSource"] = json::object({{"microphone", nullptr}});
  auto r = read_app_settings(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->vad_threshold, 1.0f);
  EXPECT_EQ(r->whisperx_model, "");
  EXPECT_EQ(r->openai_api_key, std::optional<std::string>(""));
  EXPECT_EQ(r->expected_speakers, std::optional<uint32_t>(0));
  EXPECT_EQ(r->capture_source, CaptureSource::Microphone);
  v["expectedSpeakers"] = nullptr;
  EXPECT_EQ(read_app_settings(v)->expected_speakers, std::nullopt);
  EXPECT_EQ(validate_settings(*r), std::nullopt);
}

TEST(RecordsSettings, ArrayFormNeedsSevenToThirtySixElements) {
  json seven = json::array({"medium", nullptr, false, 0.25, 7, "llm-local", "txt"});
  auto r = read_app_settings(seven);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->whisper_model, WhisperModel::Medium);
  EXPECT_EQ(r->audio_retention_days, 7u);
  EXPECT_EQ(r->whisperx_model, "small");
  EXPECT_EQ(r->parallel_chunks, 1);

  json full = json::parse(app_settings_response(default_app_settings()));
  json as_array = json::array();
  for (auto key : kAppSettingsJsonKeys) as_array.push_back(full[std::string(key)]);
  EXPECT_EQ(*read_app_settings(as_array), default_app_settings());
  as_array.push_back(1);
  EXPECT_EQ(settings_error(as_array), "invalid length 37, expected fewer elements in array");
}

TEST(RecordsSettings, ValidationReportsTheFirstFailingRule) {
  auto msg = [](auto change) {
    AppSettings s = default_app_settings();
    change(s);
    return validate_settings(s).value_or("<ok>");
  };
  struct Case { std::string got; const char* want; };
  const Case cases[] = {
      {msg([](AppSettings& s) { s.vad_threshold = 0.0f; }), "<ok>"},
      {msg([](AppSettings& s) { s.vad_threshold = -0.0f; }), "<ok>"},
      {msg([](AppSettings& s) { s.vad_threshold = 1.0f; }), "<ok>"},
      {msg([](AppSettings& s) { s.vad_threshold = 2.0f; }), "vad_threshold must be between 0.0 and 1.0, got 2"},
      {msg([](AppSettings& s) { s.vad_threshold = -0.25f; }), "vad_threshold must be between 0.0 and 1.0, got -0.25"},
      {msg([](AppSettings& s) { s.vad_threshold = std::nanf(""); }), "vad_threshold must be between 0.0 and 1.0, got NaN"},
      {msg([](AppSettings& s) { s.vad_threshold = static_cast<float>(1e39); }),
       "vad_threshold must be between 0.0 and 1.0, got inf"},
      {msg([](AppSettings& s) { s.audio_retention_days = 0; }), "audio_retention_days must be between 1 and 365, got 0"},
      {msg([](AppSettings& s) { s.audio_retention_days = 365; }), "<ok>"},
      {msg([](AppSettings& s) { s.audio_retention_days = 366; }), "audio_retention_days must be between 1 and 365, got 366"},
      {msg([](AppSettings& s) { s.openai_api_key = "  abcdefghijklmnopqrs  "; }),
       "OpenAI API key is too short (must be at least 20 characters)"},
      {msg([](AppSettings& s) { s.openai_api_key = "abcdefghijklmnopqrst"; }), "<ok>"},
      // Characters, not bytes: 19 two-byte letters are still too short.
      {msg([](AppSettings& s) {
         std::string k;
         for (int i = 0; i < 19; ++i) k += "\xC3\xA9";
         s.openai_api_key = k;
       }),
       "OpenAI API key is too short (must be at least 20 characters)"},
      {msg([](AppSettings& s) { s.openai_api_key = " \t\xE3\x80\x80 "; }), "<ok>"},
      {msg([](AppSettings& s) { s.expected_speakers = 1; }), "expected_speakers must be 0 (auto) or 2-20, got 1"},
      {msg([](AppSettings& s) { s.expected_speakers = 21; }), "expected_speakers must be 0 (auto) or 2-20, got 21"},
      {msg([](AppSettings& s) { s.expected_speakers = 0; }), "<ok>"},
      {msg([](AppSettings& s) { s.expected_speakers = 20; }), "<ok>"},
      {msg([](AppSettings& s) { s.parallel_chunks = 0; }), "parallel_chunks must be between 1 and 4, got 0"},
      {msg([](AppSettings& s) { s.parallel_chunks = 5; }), "parallel_chunks must be between 1 and 4, got 5"},
      {msg([](AppSettings& s) { s.parallel_chunks = 255; }), "parallel_chunks must be between 1 and 4, got 255"},
      {msg([](AppSettings& s) {
         s.vad_threshold = 2.0f;
         s.parallel_chunks = 9;
       }),
       "vad_threshold must be between 0.0 and 1.0, got 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsSettings, AJsonNumberBeyondTheFloatRangeReadsAsInfinity) {
  json v = required_only();
  v["vadThreshold"] = 1e39;
  auto r = read_app_settings(v);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isinf(r->vad_threshold));
  EXPECT_NE(app_settings_response(*r).find("\"vadThreshold\":null"), std::string::npos);
}
