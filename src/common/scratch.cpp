// The scratch root: one per data folder, checked before it is trusted.
#include "common/scratch.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::scratch {
namespace {

namespace fs = std::filesystem;

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& opened() {
  static std::optional<fs::path> p;
  return p;
}
// Every root this process made: a process that opens several data folders one after the
// other (the test programs do) leaves none of them behind.
std::vector<fs::path>& made_roots() {
  static std::vector<fs::path> roots;
  return roots;
}

// The system's temporary folder, or why there is none (TMPDIR naming a missing folder).
std::expected<fs::path, int> system_temp() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.value());
  return p;
}

// FNV-1a over the folder's path: a stable name that differs between data folders.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A folder of this user's alone: a real folder (no link), owned by this user, mode 0700.
bool trustworthy(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The opened root, made again when it has gone (a clean-up of the system's temporary
// folder removes it under a program that runs for days). A name taken meanwhile by
// something that is not this user's own folder is never used: the system's temporary
// folder serves instead, as when the root could not be made at start.
std::expected<fs::path, int> base() {
  {
    std::lock_guard lk(mu());
    if (opened()) {
      const fs::path& root = *opened();
      if (trustworthy(root)) return root;
      if (::mkdir(root.c_str(), 0700) == 0 && trustworthy(root)) return root;
    }
  }
  return system_temp();
}

}  // namespace

fs::path root_for(const fs::path& data_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  return system_temp().value_or(fs::path("/tmp")) /
         fmt::format("tallywick-{}-{:016x}", static_cast<unsigned>(::geteuid()), fnv1a(absolute.lexically_normal().string()));
}

void open_root(const fs::path& data_dir) {
  const fs::path root = root_for(data_dir);
  std::error_code ec;
  // Someone else's folder (or a link) under this name is left alone, never emptied.
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) fs::remove_all(root, ec);
  const bool made = ::mkdir(root.c_str(), 0700) == 0;
  std::lock_guard lk(mu());
  if (made && trustworthy(root)) {
    opened() = root;
    if (std::find(made_roots().begin(), made_roots().end(), root) == made_roots().end()) made_roots().push_back(root);
    // Also when the process ends without its quit sequence (exit from a test program).
    static const bool registered = std::atexit(remove_root) == 0;
    (void)registered;
  } else {
    opened().reset();
  }
}

void remove_root() {
  std::lock_guard lk(mu());
  for (const auto& root : made_roots()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  made_roots().clear();
  opened().reset();
}

fs::path current_root() { return base().value_or(fs::path("/tmp")); }

std::expected<fs::path, int> make_folder(std::string_view prefix) {
  auto dir = base();
  if (!dir) return std::unexpected(dir.error());
  std::string pattern = (*dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return fs::path(pattern);
}

std::expected<std::pair<int, fs::path>, int> make_file(std::string_view prefix) {
  auto dir = base();
  if (!dir) return std::unexpected(dir.error());
  std::string pattern = (*dir / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return std::pair<int, fs::path>{fd, fs::path(pattern)};
}

}  // namespace tw::scratch
