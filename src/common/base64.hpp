// Standard Base64 (RFC 4648 alphabet, with padding): the one encoder used everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::base64 {

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
// The length of the encoding of `n` bytes (padding included).
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the encoding of `bytes` (encoded_size(bytes.size()) characters) at `out`; returns
// the end of what it wrote. For callers that encode a long input block by block into one
// buffer: every block but the last must be a multiple of three bytes long.
char* encode_into(char* out, std::span<const uint8_t> bytes);
// Appends the encoding to `out` (for callers that build a larger text around it).
void encode_append(std::string& out, std::span<const uint8_t> bytes);
void encode_append(std::string& out, std::string_view bytes);
// Decodes padded standard Base64; whitespace is not accepted. nullopt on any malformed input.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace tw::base64
