// Unicode text helpers of the recap engines: White_Space trimming, full lowercasing,
// alphanumeric tests and cutting by characters (Unicode scalar values) rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::summary::detail {

// Decodes the code point at `pos` and advances `pos`. An invalid or truncated sequence
// yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_white_space(char32_t cp);
bool is_alphanumeric(char32_t cp);

// Removes Unicode White_Space from both ends.
std::string_view trim(std::string_view s);

// Full Unicode lowercase mapping of the whole string.
std::string to_lower(std::string_view s);

// Number of characters (each invalid byte counts as one).
std::size_t char_count(std::string_view s);

// The first `n` characters of `s` (all of it when it has fewer), never cut inside a
// character.
std::string_view first_chars(std::string_view s, std::size_t n);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tw::summary::detail
