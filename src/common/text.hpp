// Unicode text helpers shared by every module: decoding, White_Space words and trimming,
// full lowercase mapping, character counts and cuts, and lossy UTF-8 decoding.
//
// Several helpers exist in more than one flavour because their callers rely on how
// malformed UTF-8 is treated; the flavours agree on valid UTF-8 and differ only there:
//   - decode_at / char_count / first_chars: one maximal ill-formed subpart is one
//     character (as one U+FFFD replaces it);
//   - next_code_point / char_count_bytewise_invalid / first_chars_bytewise_invalid: every
//     invalid byte is one character;
//   - first_chars_unchecked / utf8_prefix / trim_unchecked: step by the length the lead
//     byte announces without validating (meant for text already known to be valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::text {

// ---- Decoding and encoding -----------------------------------------------------------

// One decoded code point and the byte range it occupies.
struct CodePoint {
  char32_t cp;
  std::size_t begin;
  std::size_t end;
};

// Decodes the code point starting at byte `pos` (pos < s.size()). A malformed sequence
// decodes as U+FFFD covering its maximal ill-formed subpart (at least one byte).
CodePoint decode_at(std::string_view s, std::size_t pos);

// Decodes the code point at `pos` and advances `pos`. An invalid or truncated sequence
// yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with one U+FFFD
// (overlongs, surrogates and values above U+10FFFF are ill-formed). Valid input comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

// ---- Character classes ---------------------------------------------------------------

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);
bool is_ascii_punctuation(char32_t cp);

// ---- Words and trimming --------------------------------------------------------------

// Maximal runs of non-White_Space characters, as views into `s`.
std::vector<std::string_view> split_words(std::string_view s);
std::size_t count_words(std::string_view s);
// The words of `s` joined with single spaces (trims and collapses whitespace runs).
std::string collapse_whitespace(std::string_view s);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Removes Unicode White_Space from both ends; malformed bytes are never White_Space.
std::string_view trim(std::string_view s);
// Removes Unicode White_Space from both ends, decoding by lead byte without validation.
// Equal to trim() on valid UTF-8; on malformed input an overlong or broken sequence may
// decode as White_Space and be trimmed.
std::string_view trim_unchecked(std::string_view s);

// The six ASCII white-space bytes of the C locale's isspace (space, \t, \n, \v, \f, \r).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Removes the bytes listed in `chars` from both ends, whatever the locale; for fields of
// protocols and formats whose own grammar names the white space (an HTTP header line
// trims " \t\r\n", nothing beyond).
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiSpace);

// ---- Case mapping --------------------------------------------------------------------

// Full Unicode lowercase mapping of the whole string (root locale).
std::string to_lower(std::string_view s);
// Full Unicode uppercase mapping of one code point (may give several characters).
std::string upper_code_point(char32_t cp);

// ASCII-only case-insensitive comparisons (other characters match only themselves),
// whatever the locale: header names, schemes, keywords of a format.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// ---- Counting and cutting by characters ----------------------------------------------

// Number of characters; a maximal ill-formed subpart counts as one.
std::size_t char_count(std::string_view s);
// The first `n` characters of `s` (all of it when shorter), as decode_at steps.
std::string_view first_chars(std::string_view s, std::size_t n);

// Number of characters; every invalid byte counts as one.
std::size_t char_count_bytewise_invalid(std::string_view s);
// The first `n` characters of `s` (all of it when shorter), as next_code_point steps;
// never cut inside a valid character.
std::string_view first_chars_bytewise_invalid(std::string_view s, std::size_t n);

// The first `count` characters of valid UTF-8 text, stepping by the length the lead byte
// announces (below 0x80 one byte, below 0xE0 two, below 0xF0 three, else four), clamped
// to the end of the text.
std::string first_chars_unchecked(std::string_view utf8, std::size_t count);

// The first `max_chars` Unicode scalar values of UTF-8 text (never cut inside one),
// stepping by lead byte; a byte that cannot lead a sequence (a continuation byte or
// 0xF8-0xFF) counts as one character.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// ---- Numbers -------------------------------------------------------------------------

// A decimal number of ASCII digits with an optional leading '+' (as a Content-Length or
// a byte range states it); nothing when empty, on any other character or beyond 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace tw::text
