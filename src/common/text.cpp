// Unicode text helpers; ASCII takes a fast path, the Unicode properties and case
// mappings come from ICU.
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tw::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Bytes of the maximal prefix of a well-formed sequence at `pos` (at least 1), which is
// replaced by one U+FFFD as the Unicode recommendation describes.
std::size_t invalid_subpart_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else return 1;
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + len]);
    if (b < lo || b > hi) break;
    ++len;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

// Decodes by lead byte without validating the continuation bytes; sets `len`.
uint32_t decode_unchecked(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  const uint32_t c = b(i);
  if (c < 0x80 || i + 1 >= s.size()) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  len = 1;
  return c;
}

}  // namespace

// ---- Decoding and encoding -----------------------------------------------------------

CodePoint decode_at(std::string_view s, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) return {byte, pos, pos + 1};
  int32_t i = static_cast<int32_t>(pos);
  const auto length = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, length, c);
  if (c < 0) return {kReplacement, pos, static_cast<std::size_t>(i)};
  return {static_cast<char32_t>(c), pos, static_cast<std::size_t>(i)};
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = valid_sequence_length(s, pos, cp);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = valid_sequence_length(bytes, pos, cp);
    if (len == 0) {
      append_utf8(out, kReplacement);
      pos += invalid_subpart_length(bytes, pos);
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// ---- Character classes ---------------------------------------------------------------

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_alphabetic(cp) || (cp >= '0' && cp <= '9');
  if (is_alphabetic(cp)) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_punctuation(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

// ---- Words and trimming --------------------------------------------------------------

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const auto c = decode_at(s, pos);
    if (is_white_space(c.cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, c.begin - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = c.begin;
    }
    pos = c.end;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::size_t count_words(std::string_view s) {
  std::size_t count = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = decode_at(s, pos);
    const bool space = is_white_space(c.cp);
    if (!space && !in_word) ++count;
    in_word = !space;
    pos = c.end;
  }
  return count;
}

std::string collapse_whitespace(std::string_view s) { return join(split_words(s), " "); }

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  std::size_t total = 0;
  for (auto p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = decode_at(s, begin);
    if (!is_white_space(c.cp)) break;
    begin = c.end;
  }
  // The usual text ends in an ASCII character after ASCII spaces: an ASCII byte is always
  // a code point of its own (a broken sequence never takes it in), so the end is found
  // from the back without decoding the whole text.
  std::size_t back = s.size();
  while (back > begin && kAsciiSpace.find(s[back - 1]) != std::string_view::npos) --back;
  if (back > begin && static_cast<unsigned char>(s[back - 1]) < 0x80) return s.substr(begin, back - begin);
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < s.size()) {
    const auto c = decode_at(s, pos);
    if (!is_white_space(c.cp)) end = c.end;
    pos = c.end;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_unchecked(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_unchecked(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t len = 1;
    if (!is_white_space(decode_unchecked(s, k, len))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  const auto begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

// ---- Case mapping --------------------------------------------------------------------

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& ch : out) ch = ascii_lower(ch);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper_code_point(char32_t cp) {
  icu::UnicodeString u(static_cast<UChar32>(cp));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// ---- Counting and cutting by characters ----------------------------------------------

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos = decode_at(s, pos).end;
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos = decode_at(s, pos).end;
  return s.substr(0, pos);
}

std::size_t char_count_bytewise_invalid(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

std::string_view first_chars_bytewise_invalid(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return s.substr(0, pos);
}

std::string first_chars_unchecked(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < utf8.size() && chars < count) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(utf8.size(), i + len);
    ++chars;
  }
  return std::string(utf8.substr(0, i));
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// ---- Numbers -------------------------------------------------------------------------

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace tw::text
