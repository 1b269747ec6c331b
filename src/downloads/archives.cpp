// Archive checks before and after unpacking, the tar runs, and the containment checks.
#include "downloads/archives.hpp"

#include "downloads/downloads.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <set>

namespace tw::downloads {

namespace fs = std::filesystem;

namespace {

// The system gives up on a path after this many links (Linux's MAXSYMLINKS); a link that
// needs more never leads anywhere.
constexpr int kMaxLinkHops = 40;
// Names in failure texts are cut to this many bytes: a hostile one may be 60 KB long.
constexpr std::size_t kMaxNameInText = 160;

std::string shown(std::string_view name) {
  if (name.size() <= kMaxNameInText) return std::string(name);
  return fmt::format("{}…", name.substr(0, kMaxNameInText));
}

// The components of a member's name, without empty and "." ones.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "the archive cannot be read";
}

std::string depth_text(std::string_view name, std::size_t limit) {
  return fmt::format("Archive member '{}' lies more than {} folders deep", shown(name), limit);
}

std::string members_text(std::size_t limit) { return fmt::format("The archive holds more than {} members", limit); }

std::string link_out_text(std::string_view name) {
  return fmt::format("Archive link '{}' points outside the target directory", shown(name));
}

// Resolves the link at `link` (below `root`, both absolute and normal) as the system would,
// one component at a time: a link met on the way is read and followed inside the tree, a
// ".." steps back to the folder it came from. False once a step leaves `root` or meets an
// absolute link. A component that does not exist (or is not a folder) is taken as named,
// which can only keep a path closer to its text than the system would.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::vector<std::string> at;
  for (const auto& part : link.parent_path().lexically_relative(root))
    if (!part.empty() && part != ".") at.push_back(part.string());
  std::deque<std::string> todo;
  auto take = [&](const fs::path& target) {
    std::vector<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  std::error_code ec;
  const fs::path first = fs::read_symlink(link, ec);
  if (ec || first.is_absolute()) return false;
  take(first);
  int hops = 1;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& a : at) here /= a;
    here /= part;
    const auto st = fs::symlink_status(here, ec);
    if (!ec && fs::is_symlink(st)) {
      if (++hops > kMaxLinkHops) return true;  // the system refuses such a path as well
      const fs::path next = fs::read_symlink(here, ec);
      if (ec || next.is_absolute()) return false;
      take(next);
      continue;
    }
    at.push_back(part);
  }
  return true;
}

}  // namespace

std::expected<platform::ProcessResult, std::string> run_tar(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.search_path = true;
  auto r = platform::run_process(argv, options);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

std::expected<void, MemberError> check_archive_members(const fs::path& archive, const UnpackLimits& limits,
                                                       const fs::path& dest) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(MemberError{true, "the archive reader could not be made"});
  // The two forms the releases come in; anything else is not read, and so not unpacked.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(MemberError{true, archive_text(a.get())});

  std::error_code ec;
  const auto space = fs::space(dest, ec);
  const uint64_t free_bytes = ec ? UINT64_MAX : space.available;
  auto too_much = [&](uint64_t total) -> std::optional<MemberError> {
    if (limits.max_bytes > 0 && total > limits.max_bytes)
      return MemberError{false, fmt::format("The archive unpacks to more than {}", megabytes(limits.max_bytes))};
    if (total > free_bytes)
      return MemberError{false, fmt::format("Not enough free disk space to unpack the archive: more than {} needed, {} free",
                                            megabytes(total), megabytes(free_bytes))};
    return std::nullopt;
  };
  auto refuse = [](std::string text) { return std::unexpected(MemberError{false, std::move(text)}); };

  std::size_t members = 0;
  uint64_t total = 0;
  std::set<std::string, std::less<>> links;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(MemberError{true, archive_text(a.get())});
    if (++members > limits.max_members) return refuse(members_text(limits.max_members));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) return refuse("Archive member with an unreadable name");
    const std::string_view name(raw);
    const auto parts = components(name);
    if (name.starts_with('/')) return refuse(fmt::format("Archive member '{}' points outside the target directory", shown(name)));
    if (parts.size() > limits.max_depth) return refuse(depth_text(name, limits.max_depth));
    const std::string clean = joined(parts, parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..")
        return refuse(fmt::format("Archive member '{}' points outside the target directory", shown(name)));
      if (i + 1 < parts.size() && links.contains(joined(parts, i + 1)))
        return refuse(fmt::format("Archive member '{}' lies behind the link '{}'", shown(clean), shown(joined(parts, i + 1))));
    }
    if (archive_entry_hardlink(entry))
      return refuse(fmt::format("Archive member '{}' is a hard link, which is not unpacked", shown(clean)));
    const auto type = archive_entry_filetype(entry);
    const char* kind = nullptr;
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK: break;
      case AE_IFCHR:
      case AE_IFBLK: kind = "device node"; break;
      case AE_IFIFO: kind = "FIFO"; break;
      case AE_IFSOCK: kind = "socket"; break;
      default: kind = "special file"; break;
    }
    if (kind) return refuse(fmt::format("Archive member '{}' is a {}, which is not unpacked", shown(clean), kind));
    if (archive_entry_perm(entry) & (S_ISUID | S_ISGID))
      return refuse(fmt::format("Archive member '{}' has the setuid or setgid bit, which is not unpacked", shown(clean)));
    if (type == AE_IFLNK) {
      // Where it leads is judged once the tree is there (check_unpacked_tree).
      links.insert(clean);
      continue;
    }
    if (type != AE_IFREG) continue;
    // The declared size first (a sparse file's whole length), then what the contents
    // really come to: a size that lies is caught while reading.
    uint64_t counted = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                           ? static_cast<uint64_t>(archive_entry_size(entry))
                           : 0;
    total += counted;
    if (auto e = too_much(total)) return std::unexpected(*e);
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(a.get(), &block, &length, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return std::unexpected(MemberError{true, archive_text(a.get())});
      const uint64_t end = static_cast<uint64_t>(offset) + length;
      if (end > counted) {
        total += end - counted;
        counted = end;
        if (auto e = too_much(total)) return std::unexpected(*e);
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_unpacked_tree(const fs::path& root, const UnpackLimits& limits) {
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec).lexically_normal();
  std::size_t members = 0;
  // The iterator does not descend into linked folders, and the depth is bounded, so what it
  // holds stays small whatever the tree.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(base);
    if (++members > limits.max_members) return std::unexpected(members_text(limits.max_members));
    if (static_cast<std::size_t>(it.depth()) + 1 > limits.max_depth)
      return std::unexpected(depth_text(rel.string(), limits.max_depth));
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    if (st_ec) return std::unexpected(fmt::format("Failed to read the unpacked files: {}", st_ec.message()));
    if (fs::is_symlink(st)) {
      if (!link_stays_inside(base, it->path())) return std::unexpected(link_out_text(rel.string()));
      continue;
    }
    fs::perms mode;
    if (fs::is_directory(st)) {
      mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec;
    } else if (fs::is_regular_file(st)) {
      const bool exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                        fs::perms::none;
      mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
      if (exec) mode |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    } else {
      return std::unexpected(fmt::format("Archive member '{}' is not a file, folder or link", shown(rel.string())));
    }
    fs::permissions(it->path(), mode, fs::perm_options::replace, st_ec);
    if (st_ec) return std::unexpected(fmt::format("Failed to set the mode of {}: {}", shown(rel.string()), st_ec.message()));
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

}  // namespace tw::downloads
