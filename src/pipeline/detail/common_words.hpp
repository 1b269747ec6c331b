// The built-in list of common lowercase English words (sorted by length, then alphabetically).
#pragma once

#include <array>
#include <string_view>

namespace tw::pipeline::detail {

extern const std::array<std::string_view, 1079> COMMON_WORDS;
// Further ordinary words that spell a persona's term with no letter changed, beside a common
// word or in another letter case. Near misses of correct words are kept off by the spelling
// dictionary instead.
extern const std::array<std::string_view, 14> ORDINARY_WORDS;

}  // namespace tw::pipeline::detail
