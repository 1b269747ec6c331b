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
// Decodes padded standard Base64; whitespace is not accepted. nullopt on any malformed input.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace tw::base64
