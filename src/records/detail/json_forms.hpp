// The writer's own forms, shared inside the records folder: the byte test of its string
// escaping and its float forms written into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::records::detail {

// Whether any of the eight bytes of `v` needs more than a copy in a JSON string: a control
// character, '"', '\\' or a byte of a multi-byte sequence (checked for UTF-8 one by one).
inline bool any_to_escape(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0;
}

// Room for any float form below ("-1.7976931348623157e308" and the like).
inline constexpr std::size_t kFloatFormBytes = 40;

// The forms of format_f64 / format_f32, written at `out` (kFloatFormBytes of room); returns
// the end of what was written.
char* write_f64(char* out, double v);
char* write_f32(char* out, float v);

}  // namespace tw::records::detail
