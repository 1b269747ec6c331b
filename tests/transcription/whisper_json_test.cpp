// Reading the recogniser's full JSON output: fields, defaults and the token rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "transcription/whisper_cli.hpp"

namespace tw::transcription {
namespace {

std::expected<TranscriptionResult, TranscriptionError> parse(const tw::test::TempDir& dir,
                                                             std::string_view json,
                                                             std::string_view fallback = "auto") {
  auto p = tw::test::write_file(dir / "out.wav.json", json);
  auto r = parse_whisper_cli_json(p, fallback);
  EXPECT_FALSE(std::filesystem::exists(p)) << "the JSON file is deleted once read";
  return r;
}

TEST(TranscriptionWhisperJson, SegmentsTokensAndText) {
  tw::test::TempDir dir;
  auto r = parse(dir, R"({
    "result": {"language": "de"},
    "transcription": [
      {"offsets": {"from": 1500, "to": 2750}, "text": " Hallo",
       "tokens": [
         {"text": "[_BEG_]", "offsets": {"from": 1500, "to": 1500}},
         {"text": " hi", "offsets": {"from": 120, "to": 480}},
         {"text": "", "offsets": {"from": 0, "to": 10}},
         {"text": "x", "offsets": {"from": 10.0, "to": 20}},
         {"text": "y", "offsets": {"from": 30, "to": 20}},
         {"text": "z", "offsets": {"from": 1}},
         {"text": 5, "offsets": {"from": 1, "to": 2}}
       ]},
      {"offsets": {"from": 1500.0, "to": 1e3}, "text": " Welt", "tokens": "no"},
      {"text": 7},
      {"offsets": {"from": 3000, "to": 9223372036854775808}, "text": "  "}
    ]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->language, "de");
  EXPECT_EQ(r->text, "Hallo Welt");
  ASSERT_EQ(r->segments.size(), 4u);
  ASSERT_EQ(r->timed_segments.size(), 4u);
  EXPECT_EQ(r->segments[0].text, " Hallo");  // not trimmed
  EXPECT_DOUBLE_EQ(r->segments[0].start_secs, 1.5);
  EXPECT_DOUBLE_EQ(r->segments[0].end_secs, 2.75);
  EXPECT_EQ(r->segments[0].speaker_label, "speaker_0");
  EXPECT_FALSE(r->segments[0].speaker_id.has_value());
  ASSERT_EQ(r->timed_segments[0].tokens.size(), 1u);
  EXPECT_EQ(r->timed_segments[0].tokens[0], (TimedToken{" hi", 0.12, 0.48}));
  EXPECT_DOUBLE_EQ(r->timed_segments[0].start_secs, 1.5);
  // Float offsets count as 0; a segment without text still yields a segment.
  EXPECT_DOUBLE_EQ(r->segments[1].start_secs, 0.0);
  EXPECT_DOUBLE_EQ(r->segments[1].end_secs, 0.0);
  EXPECT_EQ(r->segments[2].text, "");
  EXPECT_DOUBLE_EQ(r->segments[3].start_secs, 3.0);
  EXPECT_DOUBLE_EQ(r->segments[3].end_secs, 0.0);  // beyond the signed 64-bit range
}

// A character the tool's tokenizer split is whole again in one token, whether its halves sit
// on either side of one of the tool's markers or of a segment boundary; the markers
// themselves ("[_TT_600]", "[_BEG_]") are no tokens of speech.
TEST(TranscriptionWhisperJson, SplitCharactersAndMarkersOverSegments) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::vector<std::string>> tokens;
    std::vector<std::string> texts;
  };
  auto tok = [](std::string text, int from, int to) {
    return "{\"text\": \"" + text + "\", \"offsets\": {\"from\": " + std::to_string(from) + ", \"to\": " +
           std::to_string(to) + "}}";
  };
  auto seg = [](std::string text, int from, int to, std::vector<std::string> tokens) {
    std::string out = "{\"offsets\": {\"from\": " + std::to_string(from) + ", \"to\": " + std::to_string(to) +
                      "}, \"text\": \"" + text + "\", \"tokens\": [";
    for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? ", " : "") + tokens[i];
    return out + "]}";
  };
  const std::vector<Case> cases = {
      {"halves around a marker",
       "{\"transcription\": [" +
           seg(" in Plze\xC5\x88 today", 0, 6000,
               {tok("[_BEG_]", 0, 10), tok(" in", 100, 500), tok(" Plze", 600, 1000), tok("\xC5", 1000, 1100),
                tok("[_TT_60]", 1100, 1200), tok("\x88", 1200, 1300), tok(" today", 1400, 2000)}) +
           "]}",
       {{" in", " Plze", "ň", " today"}},
       {" in Plzeň today"}},
      {"halves over two segments",
       "{\"transcription\": [" +
           seg(" in Plze\xC5", 0, 6000,
               {tok(" in", 100, 500), tok(" Plze", 600, 1000), tok("\xC5", 1000, 5990), tok("[_TT_600]", 5990, 6000)}) +
           ", " + seg("\x88 today", 6000, 9000, {tok("\x88", 6000, 6100), tok(" today", 6200, 7000)}) + "]}",
       {{" in", " Plze", "ň"}, {" today"}},
       {" in Plzeň", " today"}},
  };
  for (const auto& c : cases) {
    tw::test::TempDir dir;
    auto r = parse(dir, c.json);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->timed_segments.size(), c.tokens.size()) << c.name;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      std::vector<std::string> got;
      for (const auto& t : r->timed_segments[i].tokens) got.push_back(t.text);
      EXPECT_EQ(got, c.tokens[i]) << c.name << " segment " << i;
      EXPECT_EQ(r->segments[i].text, c.texts[i]) << c.name;
    }
  }
}

TEST(TranscriptionWhisperJson, DefaultsAndEmptyTranscripts) {
  tw::test::TempDir dir;
  auto empty = parse(dir, R"({"result": {"language": "en"}, "transcription": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "[No speech detected]");
  EXPECT_EQ(empty->language, "en");
  EXPECT_TRUE(empty->segments.empty());

  auto no_result = parse(dir, R"({"transcription": [{"text": "  ", "offsets": {"from": 0, "to": 5}}]})");
  ASSERT_TRUE(no_result.has_value());
  EXPECT_EQ(no_result->language, "auto");
  EXPECT_EQ(no_result->text, "[No speech detected]");
  EXPECT_EQ(no_result->segments.size(), 1u);  // the segments stay as parsed

  auto odd = parse(dir, R"({"result": {"language": 3}, "transcription": {"a": 1}})", "en");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->language, "en");
  EXPECT_TRUE(odd->segments.empty());
}

TEST(TranscriptionWhisperJson, ReadAndParseErrors) {
  tw::test::TempDir dir;
  // Cut short, or a control character outside any string: still no JSON.
  for (std::string_view text : {std::string_view("{\"transcription\": ["), std::string_view("{\x01}")}) {
    auto bad = parse(dir, text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("Transcription failed: Failed to parse JSON: "))
        << bad.error().message();
  }

  auto missing = parse_whisper_cli_json(dir / "nothing.json", "en");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Transcription failed: Failed to read JSON output: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw::transcription
