// Unicode text primitives (ICU-backed) shared by quality scoring and the transcript
// refinement helpers: White_Space words, trimming, full lowercase mapping, character counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::quality::text {

// One decoded code point and the byte range it occupies. Malformed UTF-8 bytes decode
// one at a time as U+FFFD, so every byte belongs to exactly one "character".
struct CodePoint {
  char32_t cp;
  std::size_t begin;
  std::size_t end;
};

// Decodes the code point starting at byte `pos` (pos < s.size()).
CodePoint decode_at(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);
bool is_ascii_punctuation(char32_t cp);

// Maximal runs of non-White_Space characters, as views into `s`.
std::vector<std::string_view> split_words(std::string_view s);
std::size_t count_words(std::string_view s);
// The words of `s` joined with single spaces (trims and collapses whitespace runs).
std::string collapse_whitespace(std::string_view s);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string_view trim(std::string_view s);

// Full Unicode lowercase mapping of the whole string (root locale).
std::string to_lower(std::string_view s);
// Full Unicode uppercase mapping of one code point (may give several characters).
std::string upper_code_point(char32_t cp);

// Number of characters (code points).
std::size_t char_count(std::string_view s);
// The first `n` characters of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// ASCII-only case-insensitive comparisons (other characters match only themselves).
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

}  // namespace tw::quality::text
