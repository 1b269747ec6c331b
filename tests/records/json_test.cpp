// The JSON layer: float and time forms, escaping, the indented writer and parse errors.
#include "records/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw::records;

TEST(RecordsJson, F64ShortestFormAlwaysHasFractionOrExponent) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {3.0, "3.0"}, {90.0, "90.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.5, "0.5"}, {0.1, "0.1"},
      {2.5, "2.5"}, {-1.25, "-1.25"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.5e17, "1.5e17"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"}, {9007199254740993.0, "9007199254740992.0"},
      {0.00012345, "0.00012345"}, {-1.5e-5, "-0.000015"}, {1.5e-6, "1.5e-6"}, {-1e300, "-1e300"},
      {1e-100, "1e-100"}, {19999.9, "19999.9"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(RecordsJson, F32ShortestFormUsesTheFloatsOwnDigits) {
  EXPECT_EQ(format_f32(0.5f), "0.5");
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(0.1f), "0.1");  // not the double expansion 0.10000000149011612
  EXPECT_EQ(format_f32(0.35f), "0.35");
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(format_f32(-1.5e-5f), "-0.000015");
  EXPECT_EQ(format_f32(1.5e-6f), "1.5e-6");
  EXPECT_EQ(format_f32(1e-45f), "1e-45");
  EXPECT_EQ(format_f32(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(RecordsJson, DisplayFormHasNoExponentAndNoForcedFraction) {
  EXPECT_EQ(display_f32(2.0f), "2");
  EXPECT_EQ(display_f32(1.5f), "1.5");
  EXPECT_EQ(display_f32(-0.25f), "-0.25");
  EXPECT_EQ(display_f32(1e-7f), "0.0000001");
  EXPECT_EQ(display_f32(3e10f), "30000000000");
  EXPECT_EQ(display_f32(std::nanf("")), "NaN");
  EXPECT_EQ(display_f32(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(display_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(RecordsJson, StringEscapingIsMinimal) {
  EXPECT_EQ(quote_json_string("a\"b\\c\td\x01" "e/\xC3\xA9"), "\"a\\\"b\\\\c\\td\\u0001e/\xC3\xA9\"");
  EXPECT_EQ(quote_json_string("\b\f\n\r\x1f"), "\"\\b\\f\\n\\r\\u001f\"");
  EXPECT_EQ(quote_json_string("\xE2\x80\x94 \xF0\x9F\x8E\x89"), "\"\xE2\x80\x94 \xF0\x9F\x8E\x89\"");
  EXPECT_EQ(quote_json_string(std::string_view("\0", 1)), "\"\\u0000\"");
}

// Long plain runs are scanned eight bytes at a time: a byte to escape is found wherever it
// sits among them, at every offset of a run and at its end.
TEST(RecordsJson, EscapesAreFoundAtEveryOffsetOfALongRun) {
  const std::string plain = "The quick brown fox jumps over the lazy dog ~";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string_view("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  for (const auto& [raw, written] : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain.substr(0, at) + std::string(raw) + plain.substr(at);
      EXPECT_EQ(quote_json_string(text), "\"" + plain.substr(0, at) + std::string(written) + plain.substr(at) + "\"")
          << "at " << at;
    }
  }
}

TEST(RecordsJson, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  EXPECT_EQ(quote_json_string("a\xFF" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
}

TEST(RecordsJson, Rfc3339FractionHasThreeSixOrNineDigits) {
  using namespace std::chrono;
  UtcTime base = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{15};
  EXPECT_EQ(format_rfc3339(base), "2025-03-01T09:15:00Z");
  EXPECT_EQ(format_rfc3339(base + milliseconds{250}), "2025-03-01T09:15:00.250Z");
  EXPECT_EQ(format_rfc3339(base + microseconds{123456}), "2025-03-01T09:15:00.123456Z");
  EXPECT_EQ(format_rfc3339(base + nanoseconds{123456700}), "2025-03-01T09:15:00.123456700Z");
}

TEST(RecordsJson, PrettyWriterIndentsTwoSpacesAndKeepsEmptyContainersOnTheKeyLine) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  write_member(w, "a", 1);
  w.key("list");
  w.begin_array();
  w.value("x");
  w.begin_object();
  w.end_object();
  w.end_array();
  write_member(w, "empty", std::vector<int64_t>{});
  write_member(w, "none", std::optional<std::string>{});
  w.end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    {}\n  ],\n  \"empty\": [],\n  \"none\": null\n}");
}

TEST(RecordsJson, CompactWriterOfParsedValuesSortsKeysAndUsesFloatForms) {
  auto v = parse_json(R"({"b": 2.0, "a": [1, -3, true, null, "s"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_value(*v), R"({"a":[1,-3,true,null,"s"],"b":2.0})");
}

TEST(RecordsJson, ParseErrorsNameTheProblemAndWhere) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"\n  nul", "EOF while parsing a value at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(RecordsJson, ParseKeepsTheLaterOfTwoEqualKeysAndDecodesEscapes) {
  auto v = parse_json(R"({"k": 1, "k": "\u00e9\ud83c\udf89"})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["k"], "\xC3\xA9\xF0\x9F\x8E\x89");
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse_json("18446744073709551616")->is_number_float());
}

TEST(RecordsJson, ScalarsOfEveryWidthWriteAsThemselves) {
  EXPECT_EQ(to_json_string(18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(to_json_string(static_cast<long long>(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(to_json_string(static_cast<uint8_t>(255)), "255");
  EXPECT_EQ(to_json_string("text"), "\"text\"");
  EXPECT_EQ(to_json_string(std::optional<double>{}), "null");
  EXPECT_EQ(to_json_string(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
}
