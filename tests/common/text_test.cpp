// Unicode text helpers: decoding flavours on malformed input, White_Space handling,
// case mapping, character cuts and lossy decoding.
#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, WhiteSpaceMatchesTheUnicodeProperty) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_white_space(cp), u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0)
        << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Text, CharacterClasses) {
  struct Case {
    char32_t cp;
    bool alpha, alnum, punct;
  };
  for (const auto& c : {Case{'a', true, true, false}, Case{'Z', true, true, false}, Case{'7', false, true, false},
                        Case{U'é', true, true, false}, Case{U'Ⅻ', true, true, false},  // letter number, Alphabetic
                        Case{U'²', false, true, false},                               // other number
                        Case{U'٣', false, true, false},                               // Arabic-Indic digit
                        Case{'!', false, false, true}, Case{'~', false, false, true}, Case{' ', false, false, false},
                        Case{U'¿', false, false, false}}) {
    EXPECT_EQ(is_alphabetic(c.cp), c.alpha) << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(is_alphanumeric(c.cp), c.alnum) << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(is_ascii_punctuation(c.cp), c.punct) << static_cast<uint32_t>(c.cp);
  }
}

// The three ways of stepping through text agree on valid UTF-8 and differ on malformed
// bytes; each caller depends on its own.
TEST(Text, CountsAndCutsPerFlavour) {
  struct Case {
    std::string in;
    std::size_t subpart_count, bytewise_count;
    std::string first2_subpart, first2_bytewise, first2_unchecked, prefix2;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, "", "", "", ""},
      {"h\xC3\xA9llo", 5, 5, "h\xC3\xA9", "h\xC3\xA9", "h\xC3\xA9", "h\xC3\xA9"},
      {"a\xF0\x9F\x98\x80" "b", 3, 3, "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      // Truncated three-byte sequence: one subpart, two invalid bytes; the lead-byte cuts
      // take the following "a" as its third byte.
      {"\xE2\x82" "ab", 3, 4, "\xE2\x82" "a", "\xE2\x82", "\xE2\x82" "ab", "\xE2\x82" "ab"},
      // Lone continuation byte: the unchecked cut takes it as a two-byte lead.
      {"\x80" "abc", 4, 4, "\x80" "a", "\x80" "a", "\x80" "ab", "\x80" "a"},
      // 0xF8 cannot lead: unchecked steps four bytes, utf8_prefix one.
      {"\xF8" "abcd", 5, 5, "\xF8" "a", "\xF8" "a", "\xF8" "abcd", "\xF8" "a"},
      // Surrogate encoding: three separate ill-formed bytes everywhere but the lead-byte cuts.
      {"\xED\xA0\x80" "x", 4, 4, "\xED\xA0", "\xED\xA0", "\xED\xA0\x80" "x", "\xED\xA0\x80" "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.in), c.subpart_count) << c.in;
    EXPECT_EQ(char_count_bytewise_invalid(c.in), c.bytewise_count) << c.in;
    EXPECT_EQ(first_chars(c.in, 2), c.first2_subpart) << c.in;
    EXPECT_EQ(first_chars_bytewise_invalid(c.in, 2), c.first2_bytewise) << c.in;
    EXPECT_EQ(first_chars_unchecked(c.in, 2), c.first2_unchecked) << c.in;
    EXPECT_EQ(utf8_prefix(c.in, 2), c.prefix2) << c.in;
  }
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  // A cut never runs past the end of a truncated sequence.
  EXPECT_EQ(first_chars_unchecked("a\xF0\x9F", 5), "a\xF0\x9F");
}

TEST(Text, Decoding) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t subpart_end, bytewise_end;
  };
  for (const auto& c : {Case{"A", 'A', 1, 1}, Case{"\xC3\xA9", U'é', 2, 2}, Case{"\xE2\x82", 0xFFFD, 2, 1},
                        Case{"\xC0\xAF", 0xFFFD, 1, 1}, Case{"\xF4\x90\x80\x80", 0xFFFD, 1, 1}}) {
    const auto d = decode_at(c.in, 0);
    EXPECT_EQ(d.cp, c.cp) << c.in;
    EXPECT_EQ(d.end, c.subpart_end) << c.in;
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(c.in, pos), c.cp) << c.in;
    EXPECT_EQ(pos, c.bytewise_end) << c.in;
  }
  for (char32_t cp : {U'a', U'é', U'€', U'😀'}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(decode_at(s, 0).cp, cp);
    EXPECT_EQ(decode_at(s, 0).end, s.size());
  }
}

TEST(Text, LossyDecoding) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"plain", "plain"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"a\xFF" "b", "a" + kFffd + "b"},
                        Case{"\xE2\x82", kFffd},                            // truncated: one maximal subpart
                        Case{"\xF0\x9F\x98" "!", kFffd + "!"},
                        Case{"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate
                        Case{"\xC0\xAF", kFffd + kFffd},                    // overlong
                        Case{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}}) {  // above U+10FFFF
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
}

TEST(Text, TrimAndWords) {
  struct Case {
    std::string in, trimmed, collapsed;
    std::size_t words;
  };
  for (const auto& c : {Case{"", "", "", 0}, Case{" \t\n", "", "", 0},
                        Case{"\xE3\x80\x80 hello\xC2\xA0 world\xE2\x80\xA8", "hello\xC2\xA0 world", "hello world", 2},
                        Case{"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", 1},  // ZWSP is not White_Space
                        Case{" \xFF ", "\xFF", "\xFF", 1}}) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_unchecked(c.in), c.trimmed) << c.in;
    EXPECT_EQ(collapse_whitespace(c.in), c.collapsed) << c.in;
    EXPECT_EQ(count_words(c.in), c.words) << c.in;
    EXPECT_EQ(split_words(c.in).size(), c.words) << c.in;
  }
  // Only the unchecked trim decodes an overlong or broken sequence as White_Space.
  EXPECT_EQ(trim("x\xC0\xA0"), "x\xC0\xA0");
  EXPECT_EQ(trim_unchecked("x\xC0\xA0"), "x");
  EXPECT_EQ(trim("\xC2 x"), "\xC2 x");
  EXPECT_EQ(trim_unchecked("\xC2 x"), "x");

  EXPECT_EQ(join(std::vector<std::string_view>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
}

TEST(Text, AsciiTrimTakesOnlyTheListedBytes) {
  struct Case {
    std::string in;
    std::string_view chars;
    std::string trimmed;
  };
  for (const auto& c :
       {Case{"", kAsciiSpace, ""}, Case{" \t\n\v\f\r", kAsciiSpace, ""}, Case{"\v a b\f\r\n", kAsciiSpace, "a b"},
        // Unicode White_Space beyond ASCII stays: the bytes are the field's.
        Case{"\xC2\xA0x\xE3\x80\x80", kAsciiSpace, "\xC2\xA0x\xE3\x80\x80"},
        // A header line's set keeps form feed and vertical tab.
        Case{"\r\n\f x\v \t", " \t\r\n", "\f x\v"}}) {
    EXPECT_EQ(trim_ascii(c.in, c.chars), c.trimmed) << c.in;
  }
}

TEST(Text, ParseU64AcceptsDigitsWithAnOptionalPlusUpToTheLimit) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> value;
  };
  for (const auto& c :
       {Case{"0", 0}, Case{"+42", 42}, Case{"00012", 12}, Case{"18446744073709551615", UINT64_MAX},
        Case{"18446744073709551616", std::nullopt}, Case{"99999999999999999999", std::nullopt}, Case{"", std::nullopt},
        Case{"+", std::nullopt}, Case{"-1", std::nullopt}, Case{" 1", std::nullopt}, Case{"1 ", std::nullopt},
        Case{"++1", std::nullopt}, Case{"0x10", std::nullopt}}) {
    EXPECT_EQ(parse_u64(c.in), c.value) << c.in;
  }
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string in, lower;
  };
  for (const auto& c : {Case{"Hello World", "hello world"}, Case{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
                        Case{"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // no final-sigma context in root
                        Case{"\xC4\xB0", "i\xCC\x87"}}) {                // full mapping grows the text
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(upper_code_point(U'ß'), "SS");
  EXPECT_EQ(upper_code_point(U'é'), "\xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_TRUE(ascii_istarts_with("Bearer token", "bearer "));
  EXPECT_FALSE(ascii_istarts_with("Bear", "bearer"));
}

}  // namespace
}  // namespace tw::text
