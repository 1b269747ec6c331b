// The built-in list of common lowercase English words (sorted by length, then alphabetically).
#pragma once

#include <array>
#include <string_view>

namespace tw::pipeline::detail {

extern const std::array<std::string_view, 1079> COMMON_WORDS;
// Further ordinary words, longer or rarer, that the personas' terms would otherwise capture.
extern const std::array<std::string_view, 1686> ORDINARY_WORDS;

}  // namespace tw::pipeline::detail
