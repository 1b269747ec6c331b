// Path questions and clean-ups that never throw.
#include "common/fs.hpp"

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

}  // namespace tw
