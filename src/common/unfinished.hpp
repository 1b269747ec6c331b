// Files written under a temporary name beside their final place and renamed into place once
// whole (the exports, in folders the user chose): each is noted in the data folder while it
// is written, so that a quit removes the ones still being written and the next start those
// that a run killed mid-write left behind. Only such noted files with the program's own
// temporary names are ever removed.
#pragma once

#include "common/quit.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::unfinished {

// The temporary name of a file to be called `name`: ".<name>.<8 hex digits>.tmp".
std::string temp_name(std::string_view name);
// Whether a file name has that shape.
bool is_temp_name(std::string_view file_name);

// A temporary file being written, noted until the writer drops it (renamed into place or
// removed); a note still held when it is destroyed is dropped then.
class Note {
 public:
  Note() = default;
  ~Note() { drop(); }
  Note(Note&& other) noexcept;
  Note& operator=(Note&& other) noexcept;
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;
  void drop();
  // Once the file is made (`fd` open on it): the note names that very file (its device and
  // inode), so that the start removes it and never another file found at that path. A note
  // that was never bound names nothing the start may remove.
  void bind(int fd);

 private:
  friend std::expected<Note, int> note(const std::filesystem::path& data_dir, const std::filesystem::path& file);
  common::QuitRemoval removal_;  // what the quit removes while the file is written
  std::filesystem::path record_;  // the note in the data folder; empty when it could not be written
  std::filesystem::path path_;    // the file it notes
};

// Notes `file` (an absolute path whose name comes from temp_name) before it is created;
// the quit removes it while it is written (common::remove_at_quit), and a writer stops at
// its next block once common::quit_requested(). ECANCELED once the quit has begun:
// nothing new is written then.
std::expected<Note, int> note(const std::filesystem::path& data_dir, const std::filesystem::path& file);

// At start, once the data folder is this instance's alone: removes the files noted by a run
// that ended without its quit (a kill, a crash, a power cut) and their notes. Only the
// program's own notes (regular files with its note names) are read, bounded; a file is
// removed only when it is still the one the program made (see Note::bind), found without
// following a link. Answers how many files went.
std::uint32_t remove_leftovers(const std::filesystem::path& data_dir);

}  // namespace tw::unfinished
