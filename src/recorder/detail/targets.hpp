// The log targets the recorder writes under (the names users' log filters already know)
// and the small file helpers its parts share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tw::recorder::detail {

inline constexpr std::string_view kAutoDetectTarget = "tallywick_lib::pipeline::auto_detect";
inline constexpr std::string_view kCommandsTarget = "tallywick_lib::commands";
inline constexpr std::string_view kMeetingsTarget = "tallywick_lib::storage::meetings";
// The program's own lines of its start and quit.
inline constexpr std::string_view kQuitTarget = "tallywick_lib";

// The length of a file; 0 when it cannot be read.
inline std::uintmax_t file_len(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace tw::recorder::detail
