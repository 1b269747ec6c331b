// The notes of files being written: with the quit's removals for the quit, in the data
// folder for the next start.
#include "common/unfinished.hpp"

#include "common/file_checks.hpp"
#include "common/log.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

namespace tw::unfinished {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tallywick_lib::files";
// The notes' folder inside the data folder.
constexpr std::string_view kNotesFolder = "unfinished";
constexpr std::size_t kHexDigits = 8;
// A note's own name: this many hex digits.
constexpr std::size_t kNoteNameDigits = 16;
constexpr std::string_view kSuffix = ".tmp";

std::string random_hex(std::size_t digits) {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < (digits + 1) / 2) {
    ssize_t n = ::getrandom(bytes + got, (digits + 1) / 2 - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    if (out.size() < digits) out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::string temp_name(std::string_view name) { return fmt::format(".{}.{}{}", name, random_hex(kHexDigits), kSuffix); }

bool is_temp_name(std::string_view n) {
  // "." + at least one character + "." + 8 hex digits + ".tmp"
  if (n.size() < 1 + 1 + 1 + kHexDigits + kSuffix.size() || n.front() != '.' || !n.ends_with(kSuffix)) return false;
  const std::string_view id = n.substr(n.size() - kSuffix.size() - kHexDigits, kHexDigits);
  if (n[n.size() - kSuffix.size() - kHexDigits - 1] != '.') return false;
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Note::Note(Note&& other) noexcept
    : removal_(std::move(other.removal_)),
      record_(std::exchange(other.record_, fs::path())),
      path_(std::exchange(other.path_, fs::path())) {}

Note& Note::operator=(Note&& other) noexcept {
  if (this != &other) {
    drop();
    removal_ = std::move(other.removal_);
    record_ = std::exchange(other.record_, fs::path());
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

void Note::drop() {
  removal_.drop();
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
  path_.clear();
}

void Note::bind(int fd) {
  struct stat st {};
  if (record_.empty() || ::fstat(fd, &st) != 0) return;
  // The note says which file is the program's: its path and the device and inode of the
  // file it made there. A file of the same name that is not that one is never removed.
  const std::string text = fmt::format("{}\n{} {}", path_.string(), st.st_dev, st.st_ino);
  if (auto written = files::write_own_file(record_, text, 0600); !written)
    log::warn(kTarget, "Cannot note a file being written; a crash meanwhile would leave it behind",
              {{"path", path_.string()}, {"error", written.error()}});
}

std::expected<Note, int> note(const fs::path& data_dir, const fs::path& file) {
  auto removal = common::remove_at_quit(file);
  if (!removal) return std::unexpected(removal.error());
  Note n;
  n.removal_ = std::move(*removal);
  // The note on disk: without it a kill would leave the file for good, but the write itself
  // can go on.
  const fs::path folder = data_dir / kNotesFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path record = folder / random_hex(kNoteNameDigits);
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string text = file.string();
  if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    n.record_ = record;
    n.path_ = file;
  } else {
    log::warn(kTarget, "Cannot note a file being written; a crash meanwhile would leave it behind",
              {{"path", text}, {"error", std::error_code(errno, std::generic_category()).message()}});
    ::unlink(record.c_str());
  }
  if (fd >= 0) ::close(fd);
  return n;
}

namespace {

// The longest note there can be: a path (the system's limit) and the file's identity.
constexpr std::size_t kMaxNoteBytes = PATH_MAX + 64;

bool is_note_name(std::string_view name) {
  return name.size() == kNoteNameDigits && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a note names: the file's path and the identity of the file the program made there.
struct Noted {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<Noted> parse_note(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  Noted n{fs::path(std::string(text.substr(0, newline)))};
  const std::string identity(text.substr(newline + 1));
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  if (std::sscanf(identity.c_str(), "%llu %llu%c", &device, &inode, &extra) != 2) return std::nullopt;
  n.device = static_cast<dev_t>(device);
  n.inode = static_cast<ino_t>(inode);
  return n;
}

// Removes the file a note names when it is still the one the program made: a regular file
// with the program's temporary name, one name only, the user's own, and the very device and
// inode noted, reached through its folder opened part by part without following a link.
bool remove_noted(const Noted& n) {
  const std::string name = n.path.filename().string();
  if (!n.path.is_absolute() || n.path.lexically_normal() != n.path || !is_temp_name(name)) return false;
  auto folder = files::open_folder_nofollow(n.path.parent_path(), files::FolderUse::WriteInto);
  if (!folder) return false;
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || st.st_dev != n.device ||
      st.st_ino != n.inode)
    return false;
  return ::unlinkat(folder->get(), name.c_str(), 0) == 0;
}

}  // namespace

std::uint32_t remove_leftovers(const fs::path& data_dir) {
  std::uint32_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kNotesFolder, ec), end; !ec && it != end; it.increment(ec)) {
    // Only the program's own notes are read or removed; anything else there stays as it is.
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec || !is_note_name(name) || fs::is_directory(status)) continue;
    const auto text = fs::is_regular_file(status) ? files::read_own_file(it->path(), kMaxNoteBytes) : std::nullopt;
    if (const auto noted = text ? parse_note(*text) : std::nullopt) {
      struct stat st {};
      if (remove_noted(*noted)) {
        ++removed;
        log::info(kTarget, "Removed a file an interrupted write left behind", {{"path", noted->path.string()}});
      } else if (::lstat(noted->path.c_str(), &st) == 0) {
        log::warn(kTarget, "A noted file is not the one an interrupted write left; it stays",
                  {{"path", noted->path.string()}});
      }
    }
    ::unlink(it->path().c_str());
  }
  return removed;
}

}  // namespace tw::unfinished
