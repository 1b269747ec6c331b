// What the build embeds into the program: the page files (generated at build time from
// web/dist, Brotli-compressed) and the default window icon.
#pragma once

#include "core/assets.hpp"

#include <cstdint>
#include <vector>

namespace tw::shell::detail {

core::AssetSet embedded_asset_set();
std::vector<std::uint8_t> embedded_window_icon();

}  // namespace tw::shell::detail
