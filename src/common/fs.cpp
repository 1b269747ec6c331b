// Path questions and clean-ups that never throw.
#include "common/fs.hpp"

#include <fmt/format.h>

namespace tw {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::error_code remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

std::string file_identity(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return path.string() + "|missing";
  const auto changed = fs::last_write_time(path, ec);
  return fmt::format("{}|{}|{}", path.string(), size, ec ? 0 : changed.time_since_epoch().count());
}

}  // namespace tw
