// Container signatures, link-free opening and folder containment.
#include "common/file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace tw::files {

namespace fs = std::filesystem;

namespace {

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// An MPEG-1/2/2.5 audio frame header (layers I to III): the 11-bit sync word, then neither
// the reserved version nor the reserved layer, a bitrate index other than "bad" and a
// sample-rate index other than "reserved". Free-format frames (bitrate index 0) are too
// rare in real files to be worth the false matches they would allow.
bool mpeg_frame_header(std::string_view h) {
  if (h.size() < 4 || at(h, 0) != 0xFF || (at(h, 1) & 0xE0) != 0xE0) return false;
  const unsigned version = (at(h, 1) >> 3) & 3, layer = (at(h, 1) >> 1) & 3;
  const unsigned bitrate = at(h, 2) >> 4, rate = (at(h, 2) >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

std::expected<Fd, OpenFailure> regular_only(Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{OpenFailure::Kind::System, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::NotRegular, 0});
  return fd;
}

OpenFailure failure_of(int err) {
  if (err == ELOOP) return {OpenFailure::Kind::SymbolicLink, err};
  return {OpenFailure::Kind::System, err};
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

// The parts of `path` below `folder`, when it lies strictly inside it.
std::optional<std::vector<fs::path>> parts_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
    ++p;
  }
  std::vector<fs::path> parts;
  for (; p != path.end(); ++p)
    if (!p->empty() && *p != ".") parts.push_back(*p);
  if (parts.empty()) return std::nullopt;
  for (const auto& part : parts)
    if (part == "..") return std::nullopt;  // cannot remain after lexical normalisation but for a leading one
  return parts;
}

}  // namespace

std::optional<std::string> path_argument_problem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::string("the path holds a NUL byte, which no file name can carry");
  return std::nullopt;
}

std::optional<AudioContainer> sniff_audio_container(std::string_view h) {
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE") return AudioContainer::Wav;
  if (h.size() >= 4 && h.substr(0, 3) == "ID3" && at(h, 3) >= 2 && at(h, 3) <= 4) return AudioContainer::Mpeg;
  if (mpeg_frame_header(h)) return AudioContainer::Mpeg;
  if (h.size() >= 4 && h.substr(0, 4) == "OggS") return AudioContainer::Ogg;
  if (h.size() >= 4 && h.substr(0, 4) == "fLaC") return AudioContainer::Flac;
  if (h.size() >= 8 && h.substr(4, 4) == "ftyp") return AudioContainer::Mp4;
  if (h.size() >= 4 && h.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) return AudioContainer::Matroska;
  return std::nullopt;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Fd, OpenFailure> open_regular_nofollow(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure_of(errno));
  return regular_only(Fd(fd));
}

std::expected<Fd, OpenFailure> open_own_file(const fs::path& path, int flags, unsigned mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(failure_of(errno));
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(OpenFailure{OpenFailure::Kind::System, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::NotRegular, 0});
  if (st.st_nlink > 1) return std::unexpected(OpenFailure{OpenFailure::Kind::NotRegular, EMLINK});
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0 ||
      (truncate && ::ftruncate(file.get(), 0) != 0))
    return std::unexpected(OpenFailure{OpenFailure::Kind::System, errno});
  return file;
}

std::string own_file_failure_text(const OpenFailure& f) {
  switch (f.kind) {
    case OpenFailure::Kind::SymbolicLink: return "it is a link, which is never written through";
    case OpenFailure::Kind::NotRegular:
      return f.err == EMLINK ? "it has other names (a hard link), which are never written through"
                             : "it is not a regular file";
    case OpenFailure::Kind::Outside: return "it lies outside its folder";
    case OpenFailure::Kind::System: break;
  }
  return std::error_code(f.err, std::generic_category()).message();
}

std::optional<std::string> read_own_file(const fs::path& path, std::size_t max_bytes) {
  auto file = open_regular_nofollow(path);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // The file may have grown since the fstat.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_own_file(const fs::path& path, std::string_view text, unsigned mode) {
  auto file = open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return std::unexpected(own_file_failure_text(file.error()));
  while (!text.empty()) {
    const ssize_t n = ::write(file->get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::error_code(n < 0 ? errno : EIO, std::generic_category()).message());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(file->release()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

std::expected<Fd, OpenFailure> open_regular_beneath(const fs::path& folder, const fs::path& path) {
  const fs::path wanted = absolute_normal(path);
  const fs::path lexical = absolute_normal(folder);
  auto parts = parts_below(wanted, lexical);
  if (!parts) {
    if (auto canonical = canonical_folder(folder)) parts = parts_below(wanted, *canonical);
  }
  if (!parts) return std::unexpected(OpenFailure{OpenFailure::Kind::Outside, 0});

  Fd dir(::open(lexical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(OpenFailure{OpenFailure::Kind::System, errno});
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    int next = ::openat(dir.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      // A link where a folder is expected: O_NOFOLLOW with O_DIRECTORY reports it as
      // ELOOP or ENOTDIR depending on the kernel; tell the two apart.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(failure_of(err));
    }
    dir = Fd(next);
  }
  int fd = ::openat(dir.get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure_of(errno));
  return regular_only(Fd(fd));
}

std::expected<Fd, OpenFailure> open_folder_nofollow(const fs::path& path, FolderUse use) {
  if (!path.is_absolute()) return std::unexpected(OpenFailure{OpenFailure::Kind::Outside, 0});
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(OpenFailure{OpenFailure::Kind::System, errno});
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(OpenFailure{OpenFailure::Kind::Outside, 0});
    parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    // The folders on the way are only passed through (O_PATH: search permission is
    // enough); the last one is opened for reading when it is to be listed.
    const int mode = i + 1 < parts.size() || use == FolderUse::WriteInto ? O_PATH : O_RDONLY;
    int next = ::openat(dir.get(), part.c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(failure_of(err));
    }
    dir = Fd(next);
  }
  return dir;
}

bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

std::optional<fs::path> path_of(const Fd& fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<fs::path> canonical_folder(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(folder, ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_folder() {
  const char* env = std::getenv("HOME");
  std::string home = env && *env ? env : "";
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(home, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool leads_inside(const std::filesystem::path& path, const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::filesystem::path reached = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) reached = absolute.lexically_normal();
  return within(reached, home);
}

}  // namespace tw::files
