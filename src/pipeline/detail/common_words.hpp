// The built-in list of common lowercase English words (sorted by length, then alphabetically).
#pragma once

#include <array>
#include <string_view>

namespace tw::pipeline::detail {

extern const std::array<std::string_view, 1079> COMMON_WORDS;

}  // namespace tw::pipeline::detail
