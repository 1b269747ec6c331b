// The notes of files being written: with the quit's removals for the quit, in the data
// folder for the next start.
#include "common/unfinished.hpp"

#include "common/log.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

namespace tw::unfinished {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tallywick_lib::files";
// The notes' folder inside the data folder.
constexpr std::string_view kNotesFolder = "unfinished";
constexpr std::size_t kHexDigits = 8;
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
    : removal_(std::move(other.removal_)), record_(std::exchange(other.record_, fs::path())) {}

Note& Note::operator=(Note&& other) noexcept {
  if (this != &other) {
    drop();
    removal_ = std::move(other.removal_);
    record_ = std::exchange(other.record_, fs::path());
  }
  return *this;
}

void Note::drop() {
  removal_.drop();
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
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
  const fs::path record = folder / random_hex(16);
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string text = file.string();
  if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    n.record_ = record;
  } else {
    log::warn(kTarget, "Cannot note a file being written; a crash meanwhile would leave it behind",
              {{"path", text}, {"error", std::error_code(errno, std::generic_category()).message()}});
    ::unlink(record.c_str());
  }
  if (fd >= 0) ::close(fd);
  return n;
}

namespace {

// The longest note there can be: a path (the system's limit), no more.
constexpr std::size_t kMaxNoteBytes = PATH_MAX;

// The text of one note: only a regular file (never a link, a FIFO or a device: nothing is
// opened that could block the start or hand out endless bytes), and only as long as a
// note can be. Nothing for anything else.
std::optional<std::string> read_note(const fs::path& note) {
  const int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxNoteBytes) {
    std::string bytes(kMaxNoteBytes + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == bytes.size()) break;
    }
    if (got <= kMaxNoteBytes) {
      bytes.resize(got);
      text = std::move(bytes);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::uint32_t remove_leftovers(const fs::path& data_dir) {
  std::uint32_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kNotesFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto text = read_note(it->path());
    struct stat st {};
    // Only a regular file (never a link or a folder) with the program's own temporary name.
    if (text) {
      const fs::path file(*text);
      if (file.is_absolute() && is_temp_name(file.filename().string()) && ::lstat(file.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0) {
        ++removed;
        log::info(kTarget, "Removed a file an interrupted write left behind", {{"path", *text}});
      }
    }
    // The note goes, and so does anything else found among the notes; a link is left as
    // it is (removing it would be harmless, but it is not the program's own).
    std::error_code rec;
    if (!fs::is_symlink(it->symlink_status(rec)) && !rec) fs::remove_all(it->path(), rec);
  }
  return removed;
}

}  // namespace tw::unfinished
