// The archives read as their one form under the member rules, unpacked by the same reader,
// the unpacked tree's check, and the containment checks.
#include "downloads/archives.hpp"

#include "common/file_checks.hpp"

#include "common/disk_room.hpp"
#include "downloads/downloads.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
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

namespace {

// What the decompressed stream of a tar archive may hold beyond the contents of its files:
// headers, long names and padding. Real releases need a few hundred kilobytes.
constexpr uint64_t kHeaderMargin = 64ull * 1024 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

// The archive opened as its one form. A tar form is read through two readers: the outer one
// only decompresses, as its one filter, and hands the members' reader every byte it asks
// for, counted, so whatever that reader reads or skips (contents of any member type,
// headers it ignores) stops at the bound. A ZIP is read by one reader without filters.
class Reader {
 public:
  static std::expected<std::unique_ptr<Reader>, MemberError> open(const fs::path& archive, ArchiveForm form,
                                                                  uint64_t bound) {
    auto r = std::unique_ptr<Reader>(new Reader(bound));
    if (form == ArchiveForm::Zip) {
      r->members_.reset(archive_read_new());
      if (!r->members_) return std::unexpected(MemberError{true, "the archive reader could not be made"});
      archive_read_support_format_zip(r->members_.get());
      if (archive_read_open_filename(r->members_.get(), archive.c_str(), kReadBlock) != ARCHIVE_OK)
        return std::unexpected(MemberError{true, archive_text(r->members_.get())});
      return r;
    }
    r->stream_.reset(archive_read_new());
    r->members_.reset(archive_read_new());
    if (!r->stream_ || !r->members_) return std::unexpected(MemberError{true, "the archive reader could not be made"});
    struct archive* s = r->stream_.get();
    const bool bz = form == ArchiveForm::TarBzip2;
    // Only the built-in decompressor: ARCHIVE_WARN would mean an outside program.
    if ((bz ? archive_read_support_filter_bzip2(s) : archive_read_support_filter_gzip(s)) != ARCHIVE_OK)
      return std::unexpected(MemberError{true, "this system's archive reader cannot decompress the archive"});
    archive_read_support_format_raw(s);
    struct archive_entry* entry = nullptr;
    if (archive_read_open_filename(s, archive.c_str(), kReadBlock) != ARCHIVE_OK ||
        archive_read_next_header(s, &entry) != ARCHIVE_OK)
      return std::unexpected(MemberError{true, archive_text(s)});
    if (archive_filter_count(s) != 2 || archive_filter_code(s, 0) != (bz ? ARCHIVE_FILTER_BZIP2 : ARCHIVE_FILTER_GZIP))
      return std::unexpected(
          MemberError{true, bz ? "the archive is not a bzip2-compressed tar archive" : "the archive is not a gzip-compressed tar archive"});
    archive_read_support_format_tar(r->members_.get());
    if (archive_read_open(r->members_.get(), r.get(), nullptr, &Reader::feed, nullptr) != ARCHIVE_OK)
      return std::unexpected(r->failure());
    return r;
  }

  struct archive* members() const { return members_.get(); }

  // The failure of the members' reader: past the bound, or the reader's own text.
  MemberError failure() const {
    if (over_)
      return MemberError{false, fmt::format("The archive holds more than {} to read, more than its contents can need",
                                            megabytes(bound_))};
    return MemberError{true, archive_text(members_.get())};
  }

 private:
  explicit Reader(uint64_t bound) : bound_(bound), block_(kReadBlock) {}

  static la_ssize_t feed(struct archive* a, void* self, const void** out) {
    auto& r = *static_cast<Reader*>(self);
    const la_ssize_t n = archive_read_data(r.stream_.get(), r.block_.data(), r.block_.size());
    if (n < 0) {
      archive_set_error(a, EIO, "%s", archive_text(r.stream_.get()).c_str());
      return -1;
    }
    r.fed_ += static_cast<uint64_t>(n);
    if (r.fed_ > r.bound_) {
      r.over_ = true;
      archive_set_error(a, EIO, "the archive is larger than its contents can be");
      return -1;
    }
    *out = r.block_.data();
    return n;
  }

  uint64_t bound_;
  uint64_t fed_ = 0;
  bool over_ = false;
  std::vector<char> block_;
  std::unique_ptr<struct archive, ArchiveCloser> stream_;
  std::unique_ptr<struct archive, ArchiveCloser> members_;
};

struct WriterCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

uint64_t saturated_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The rules every member meets, in the order the archive holds them: what one member may
// be, and what all of them may add up to.
class MemberRules {
 public:
  // `room`: what the contents may take on the disk; `free` says why when they exceed it.
  MemberRules(const UnpackLimits& limits, uint64_t room, disk::Shortage free)
      : limits_(limits), room_(room), free_(free) {}

  uint64_t total() const { return total_; }

  struct Admitted {
    std::string name;  // without empty and "." components
    unsigned type;
  };

  std::expected<Admitted, MemberError> admit(struct archive_entry* entry) {
    if (++members_ > limits_.max_members) return refuse(members_text(limits_.max_members));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) return refuse("Archive member with an unreadable name");
    const std::string_view name(raw);
    const auto parts = components(name);
    if (name.starts_with('/')) return refuse(fmt::format("Archive member '{}' points outside the target directory", shown(name)));
    if (parts.size() > limits_.max_depth) return refuse(depth_text(name, limits_.max_depth));
    std::string clean = joined(parts, parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..")
        return refuse(fmt::format("Archive member '{}' points outside the target directory", shown(name)));
      // A member at a link's own name would be written through it, one below it inside it.
      if (links_.contains(joined(parts, i + 1)))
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
    // Only the top folder itself ("./") has no name left.
    if (clean.empty() && type != AE_IFDIR) return refuse(fmt::format("Archive member '{}' has no name", shown(name)));
    // The reader would skip what such a member claims to hold, uncounted.
    if (type != AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) != 0)
      return refuse(fmt::format("Archive member '{}' is a {} that claims {} of contents", shown(clean),
                                type == AE_IFDIR ? "folder" : "link", megabytes(static_cast<uint64_t>(archive_entry_size(entry)))));
    // Where a link leads is judged once the tree is there (check_unpacked_tree).
    if (type == AE_IFLNK) links_.insert(clean);
    if (type == AE_IFREG) {
      // The declared size first (a sparse file's whole length); what the contents really
      // come to is counted as they are read.
      counted_ = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                     ? static_cast<uint64_t>(archive_entry_size(entry))
                     : 0;
      total_ = saturated_sum(total_, counted_);
      if (auto e = too_much()) return std::unexpected(*e);
    }
    return Admitted{std::move(clean), type};
  }

  // The current file's contents reach `end`: a size that lies is caught here.
  std::optional<MemberError> reached(uint64_t end) {
    if (end <= counted_) return std::nullopt;
    total_ = saturated_sum(total_, end - counted_);
    counted_ = end;
    return too_much();
  }

 private:
  static std::unexpected<MemberError> refuse(std::string text) { return std::unexpected(MemberError{false, std::move(text)}); }

  std::optional<MemberError> too_much() const {
    if (limits_.max_bytes > 0 && total_ > limits_.max_bytes)
      return MemberError{false, fmt::format("The archive unpacks to more than {}", megabytes(limits_.max_bytes))};
    if (total_ > room_)
      return MemberError{false, fmt::format("Not enough free disk space to unpack the archive: more than {} needed, {} free{}",
                                            megabytes(total_), megabytes(free_.free), free_.reasons())};
    return std::nullopt;
  }

  const UnpackLimits& limits_;
  uint64_t room_;
  disk::Shortage free_;
  std::size_t members_ = 0;
  uint64_t total_ = 0;
  uint64_t counted_ = 0;
  std::set<std::string, std::less<>> links_;
};

// The mode a member is written with: folders 0755, files 0755 when the archive made them
// executable, else 0644, whatever else the archive says.
unsigned ordinary_mode(unsigned type, unsigned perm) {
  if (type == AE_IFDIR || (type == AE_IFREG && (perm & 0111))) return 0755;
  return 0644;
}

// What the contents of an archive unpacked into `dest` may take: the free space there less
// the reserve and what other writers have claimed (everything when it cannot be read).
std::pair<uint64_t, disk::Shortage> unpack_room(const fs::path& dest) {
  std::error_code ec;
  const auto space = fs::space(dest, ec);
  if (ec) return {UINT64_MAX, disk::Shortage{}};
  const uint64_t held = disk::held_on(dest);
  const uint64_t kept = saturated_sum(held, disk::kReserveBytes);
  return {space.available > kept ? space.available - kept : 0, disk::Shortage{0, space.available, held}};
}

// One read of the archive under the rules; with `into`, each admitted member is written
// there (where `place` puts it) before the next is read, each block only once `claim` has
// room for it. Answers what the contents come to.
std::expected<uint64_t, MemberError> read_members(const fs::path& archive, ArchiveForm form, const UnpackLimits& limits,
                                                  const fs::path& dest, const fs::path* into, const MemberPlace& place,
                                                  disk::Claim* claim) {
  std::error_code ec;
  // The write pass goes by its claim, block by block; the rules bound only the reading.
  const auto [room, free] = claim ? std::pair{UINT64_MAX, disk::Shortage{}} : unpack_room(dest);
  const uint64_t contents = limits.max_bytes > 0 ? std::min(limits.max_bytes, room) : room;
  auto reader = Reader::open(archive, form, saturated_sum(contents, kHeaderMargin));
  if (!reader) return std::unexpected(reader.error());
  struct archive* a = (*reader)->members();

  std::unique_ptr<struct archive, WriterCloser> writer;
  fs::path base;
  if (into) {
    writer.reset(archive_write_disk_new());
    if (!writer) return std::unexpected(MemberError{true, "the archive writer could not be made"});
    // No owner, modes, times or flags from the archive; links are never followed because
    // no member may lie at or below one (the rules), and a name already there is replaced.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    base = fs::absolute(*into, ec).lexically_normal();
  }
  auto write_failure = [&](const std::string& name) {
    return std::unexpected(MemberError{true, fmt::format("cannot write '{}': {}", shown(name), archive_text(writer.get()))});
  };

  MemberRules rules(limits, room, free);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected((*reader)->failure());
    auto admitted = rules.admit(entry);
    if (!admitted) return std::unexpected(admitted.error());
    std::optional<std::string> target;
    if (writer && !admitted->name.empty())
      target = place ? place(admitted->name) : std::optional<std::string>(admitted->name);
    if (target) {
      const std::string full = (base / *target).string();
      archive_entry_set_pathname(entry, full.c_str());
      archive_entry_set_perm(entry, ordinary_mode(admitted->type, archive_entry_perm(entry)));
      if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return write_failure(*target);
    }
    if (admitted->type == AE_IFREG) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(a, &block, &length, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return std::unexpected((*reader)->failure());
        if (auto e = rules.reached(static_cast<uint64_t>(offset) + length)) return std::unexpected(*e);
        // What is written is counted as it is written: contents beyond what the first reading
        // found must find room too.
        if (target && claim) {
          if (auto fits = claim->write(length); !fits)
            return std::unexpected(MemberError{
                false, fmt::format("Not enough free disk space to unpack the archive: more than {} needed, {} free{}",
                                   megabytes(claim->claimed()), megabytes(fits.error().free), fits.error().reasons())});
        }
        if (target && archive_write_data_block(writer.get(), block, length, offset) < ARCHIVE_WARN)
          return write_failure(*target);
      }
    }
    if (target && archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return write_failure(*target);
  }
  if (writer && archive_write_close(writer.get()) < ARCHIVE_WARN) return write_failure(base.string());
  return rules.total();
}

}  // namespace

std::expected<void, MemberError> check_archive_members(const fs::path& archive, ArchiveForm form,
                                                       const UnpackLimits& limits, const fs::path& dest) {
  auto read = read_members(archive, form, limits, dest, nullptr, {}, nullptr);
  if (!read) return std::unexpected(read.error());
  return {};
}

std::expected<void, MemberError> unpack_archive(const fs::path& archive, ArchiveForm form, const UnpackLimits& limits,
                                                const fs::path& into, const MemberPlace& place) {
  // The whole archive first, so a refusal leaves nothing written; then its contents are
  // claimed on the disk, so that other downloads and unpacking running meanwhile count them,
  // and the same reading runs again, member by member, each written only once the rules
  // have passed it.
  auto contents = read_members(archive, form, limits, into, nullptr, {}, nullptr);
  if (!contents) return std::unexpected(contents.error());
  auto claim = disk::Claim::take(into, *contents);
  if (!claim)
    return std::unexpected(
        MemberError{false, fmt::format("Not enough free disk space to unpack the archive: {} needed, {} free{}",
                                       megabytes(*contents), megabytes(claim.error().free), claim.error().reasons())});
  auto written = read_members(archive, form, limits, into, &into, place, &*claim);
  if (!written) return std::unexpected(written.error());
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
  return files::within(f, d);  // the program's one "inside a folder" comparison
}

}  // namespace tw::downloads
