// Unicode white-space trimming of UTF-8 text, as the engines trim prompts and transcripts.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw::transcription::detail {

// Code points with the Unicode White_Space property.
inline bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8 assumed); sets `len`.
inline uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  uint32_t c = b(i);
  if (c < 0x80 || i + 1 >= s.size()) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
  if (c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
  }
  len = 1;
  return c;
}

inline std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t len = 1;
    if (!is_unicode_space(decode_at(s, k, len))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace tw::transcription::detail
