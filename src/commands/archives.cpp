// Archive listing, unpacking and containment checks.
#include "commands/archives.hpp"

#include <fmt/format.h>

namespace tw::commands::detail {

namespace fs = std::filesystem;

std::expected<platform::ProcessResult, std::string> run_tar(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.search_path = true;
  auto r = platform::run_process(argv, options);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

std::expected<void, MemberError> check_archive_members(const fs::path& archive) {
  // bsdtar reads both forms and prints each member name on a line of its own.
  auto listed = run_tar({"bsdtar", "-tf", archive.string()});
  if (!listed) return std::unexpected(MemberError{true, listed.error()});
  if (!listed->success()) return std::unexpected(MemberError{true, listed->stderr_text});
  // A listing cut at the capture limit would leave members unchecked.
  if (listed->stdout_dropped_bytes > 0)
    return std::unexpected(MemberError{true, "the archive lists more members than can be checked"});
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view name = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.empty()) continue;
    bool unsafe = name.front() == '/';
    for (const auto& part : fs::path(name)) unsafe = unsafe || part == "..";
    if (unsafe)
      return std::unexpected(MemberError{false, fmt::format("Archive member '{}' points outside the target directory", name)});
  }
  return {};
}

std::expected<void, std::string> check_links_inside(const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec).lexically_normal();
  // The iterator does not descend into linked folders, so every parent on the way is a
  // real folder and a link's target can be resolved by its text alone.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) return std::unexpected(fmt::format("Unreadable link in archive: {}", it->path().string()));
    const fs::path resolved = (target.is_absolute() ? target : it->path().parent_path() / target).lexically_normal();
    auto rel = resolved.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
      return std::unexpected(fmt::format("Archive link '{}' points outside the target directory",
                                         it->path().lexically_relative(base).string()));
  }
  if (ec) return std::unexpected(fmt::format("Failed to read the unpacked files: {}", ec.message()));
  return {};
}

std::optional<fs::path> find_file_recursive(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(st) && it->path().filename() == name) return it->path();
    if (fs::is_directory(st)) {
      if (auto found = find_file_recursive(it->path(), name)) return found;
    }
  }
  return std::nullopt;
}

std::expected<bool, ContainmentError> is_inside(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path f = fs::canonical(file, ec);
  if (ec) return std::unexpected(ContainmentError{false, ec.message()});
  const fs::path d = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ContainmentError{true, ec.message()});
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (fi == f.end() || *fi != *di) return false;
  }
  return true;
}

}  // namespace tw::commands::detail
