// Checks for files whose paths come from the page: the container signature of an audio
// file, opening for reading without following a final link or waiting on a FIFO, opening
// beneath a folder without leaving it through a link, and whether a path lies in a folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::files {

// Why a path taken from the page cannot be used, or nothing when it can. The system calls
// end a path at its first NUL byte, so a path holding one names a different file than
// every check made on the whole string ("..\0" passes a ".." rule and opens ".."; a
// ".bashrc\0.md" passes an extension rule and writes ".bashrc"): it is refused before
// anything is opened.
std::optional<std::string> path_argument_problem(std::string_view path);

// The audio containers recognised by the first bytes of a file.
enum class AudioContainer { Wav, Mpeg, Ogg, Flac, Mp4, Matroska };

// How many leading bytes sniff_audio_container looks at.
inline constexpr std::size_t kAudioSignatureBytes = 12;

// The container whose signature opens `head`: RIFF....WAVE; an ID3v2 tag or an MPEG audio
// frame header (sync word, a valid version, layer, bitrate and sample rate); "OggS"; "fLaC";
// "ftyp" at offset 4 (MP4/M4A); the EBML magic 1A 45 DF A3 (WebM/Matroska). Nothing when
// none matches (text, a database, a key file, an empty file).
std::optional<AudioContainer> sniff_audio_container(std::string_view head);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Why a file was not opened for reading.
struct OpenFailure {
  enum class Kind {
    System,        // the open or fstat failed: `err` holds the errno
    SymbolicLink,  // the path (or, beneath a folder, one of its parts) is a link
    NotRegular,    // a folder, FIFO, socket or device
    Outside,       // beneath a folder: the path does not lie inside it
  };
  Kind kind = Kind::System;
  int err = 0;
};

// Opens `path` read-only without following a link as its last part and without blocking on
// a FIFO or device (O_NOFOLLOW | O_NONBLOCK), and refuses anything but a regular file.
std::expected<Fd, OpenFailure> open_regular_nofollow(const std::filesystem::path& path);

// Opens for writing a file the program keeps in its own folders (a download's temporary
// file, a recording, a staged file): `flags` as open(2) takes them (O_WRONLY or O_RDWR,
// O_CREAT, O_EXCL, O_APPEND, O_TRUNC), never following a link as its last part nor waiting
// on a FIFO, and only a regular file with no other name: a hard link's other names are not
// the program's to change (NotRegular with `err` EMLINK). O_TRUNC applies once it passed.
std::expected<Fd, OpenFailure> open_own_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// The failure of open_own_file in words: "it is a link", or the system's text.
std::string own_file_failure_text(const OpenFailure& failure);

// The whole of a small file the program keeps in its own folders, read through
// open_regular_nofollow (no link, FIFO or device is read); nothing when it cannot be read
// or holds more than `max_bytes`.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `text` as the whole of the file at `path` (made with `mode` when absent) through
// open_own_file; the failure in words.
std::expected<void, std::string> write_own_file(const std::filesystem::path& path, std::string_view text,
                                                unsigned mode = 0644);

// Opens `path`, which must lie inside `folder` (compared after making both absolute and
// lexically normal, the folder also as its canonical form), one part at a time from the
// folder down, following no link on the way; the file must be a regular one. The folder's
// own path may contain links.
std::expected<Fd, OpenFailure> open_regular_beneath(const std::filesystem::path& folder,
                                                    const std::filesystem::path& path);

// Opens the folder `path` (absolute, lexically normal) one part at a time from the root
// (the folders on the way with O_PATH, the folder itself for reading), following no link,
// so that what is then listed or written through the descriptor is the folder those parts
// name at this moment: a part swapped for a link after the path was resolved fails the
// walk (SymbolicLink) instead of leading elsewhere. Give it a canonical path: a link
// anywhere in it is refused.
// What the folder's descriptor is for: a listing reads the folder; writing into it (by
// name, through the descriptor) needs only search and write permission, as in a drop-box
// folder the user can write to but not list.
enum class FolderUse { List, WriteInto };
std::expected<Fd, OpenFailure> open_folder_nofollow(const std::filesystem::path& path,
                                                    FolderUse use = FolderUse::List);

// True when `path` is `folder` or lies inside it, compared part by part (a trailing
// separator of the folder counts for nothing, "/home/ab" does not lie in "/home/a"); both
// are compared as given (make them canonical first). Every "is it inside that folder"
// check of the program is this one.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The user's home folder ($HOME, else the password database's), canonical; nothing when
// there is none.
std::optional<std::filesystem::path> home_folder();

// Whether `path` leads into the home folder `home` (canonical): the part of it that exists
// is resolved, links included, and the rest taken as written, so the answer is the same
// whether or not the path exists.
bool leads_inside(const std::filesystem::path& path, const std::filesystem::path& home);

// The canonical path of the open file (from /proc/self/fd), or nothing when it cannot be
// told.
std::optional<std::filesystem::path> path_of(const Fd& fd);

// `folder` made canonical as far as it exists (std::filesystem::weakly_canonical), or
// nothing when even that fails or the folder is empty.
std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& folder);

}  // namespace tw::files
