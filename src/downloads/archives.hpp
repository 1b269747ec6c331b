// Archives of the installers, unpacked by the system tar programs (GNU tar for .tar.bz2,
// bsdtar for ZIP) run with an argv only, and the checks that keep what they unpack inside
// the folder it was unpacked into: every member is read once before anything is unpacked
// (libarchive, headers and contents, nothing kept but counters), and the unpacked tree is
// walked afterwards, without following links, to resolve each link and fix each mode.
#pragma once

#include "platform/process/process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::downloads {

// Runs a tar program found on PATH and waits for it. The failure is the text of a program
// that could not be started.
std::expected<platform::ProcessResult, std::string> run_tar(const std::vector<std::string>& argv);

// The options every unpacking passes to either tar: files belong to the program's user and
// get the ordinary modes (no owner, group, setuid bit or 0777 from the archive).
inline const std::vector<std::string>& safe_unpack_options() {
  static const std::vector<std::string> options{"--no-same-owner", "--no-same-permissions"};
  return options;
}

// What one archive may hold. Real releases stay far below each bound; a member beyond one
// is refused before anything is written.
struct UnpackLimits {
  std::size_t max_members = 100'000;
  std::size_t max_depth = 64;  // components of a member's name
  uint64_t max_bytes = 0;      // the contents of all files together
};

// Reads the whole archive once and refuses it, before anything is unpacked, for a member
// whose name is absolute or has a ".." component, lies deeper than the limit, or comes
// after the limit of members; a member that is not a regular file, a folder or a symbolic
// link (device nodes, FIFOs, sockets, hard links); a setuid or setgid bit; a member below
// a link of the archive; and contents that add up to more than the limit or than the free space
// of the folder `dest` it will be unpacked into. Reading stops at the first refusal, and
// memory does not grow with the archive. The failure names the member, or (`unreadable`)
// carries the reader's own text for an archive it cannot read, which callers report as a
// failed unpacking.
struct MemberError {
  bool unreadable = false;
  std::string text;
};
std::expected<void, MemberError> check_archive_members(const std::filesystem::path& archive, const UnpackLimits& limits,
                                                       const std::filesystem::path& dest);

// Walks the unpacked tree without following links, within the same bounds of depth and
// members, and refuses any symbolic link that, resolved component by component through the
// tree as the system would (links met on the way followed inside the tree), leads outside
// `root` or is absolute, and anything but files, folders and links. Gives what it keeps
// fixed modes: folders 0755, files 0755 when the archive made them executable, else 0644.
std::expected<void, std::string> check_unpacked_tree(const std::filesystem::path& root, const UnpackLimits& limits);

// The first regular file named exactly `name` in the tree (depth first, in listing
// order); symbolic links are never followed or taken.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& dir, const std::string& name);

// Whether the canonical `file` lies inside the canonical `dir`, component by component.
// The failure says which of the two could not be resolved ("file" or "dir") and why.
struct ContainmentError {
  bool dir = false;
  std::string text;
};
std::expected<bool, ContainmentError> is_inside(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace tw::downloads
