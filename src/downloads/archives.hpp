// Archives of the installers and the self-update, read and unpacked by one reader
// (libarchive), each only as the one form it comes in: every member is read once before
// anything is unpacked (headers and contents, nothing kept but counters), then read again
// and written member by member, each checked by the same rules just before it is written,
// so nothing is written that the rules did not see. The unpacked tree is walked
// afterwards, without following links, to resolve each link and fix each mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::downloads {

// The one form an archive is read as; anything else in its place is unreadable.
enum class ArchiveForm {
  Zip,       // the sidecar's archives
  TarBzip2,  // the diarisation files
  TarGzip,   // the self-update
};

// What one archive may hold. Real releases stay far below each bound; a member beyond one
// is refused before anything is written.
struct UnpackLimits {
  std::size_t max_members = 100'000;
  std::size_t max_depth = 64;  // components of a member's name
  uint64_t max_bytes = 0;      // the contents of all files together
};

// Reads the whole archive once, as `form`, and refuses it, before anything is unpacked,
// for a member whose name is absolute or has a ".." component, lies deeper than the limit,
// or comes after the limit of members; a member that is not a regular file, a folder or a
// symbolic link (device nodes, FIFOs, sockets, hard links); a folder or link that claims
// contents; a setuid or setgid bit; a member at or below a link of the archive; and
// contents that add up to more than the limit or than the free space of the folder `dest`
// it will be unpacked into. What is read is bounded too, whatever the members: the
// decompressed stream may hold no more than those contents can and a margin for the
// headers. Reading stops at the first refusal, and memory does not grow with the archive.
// The failure names the member, or (`unreadable`) carries the reader's own text for an
// archive it cannot read or write, which callers report as a failed unpacking.
struct MemberError {
  bool unreadable = false;
  std::string text;
};
std::expected<void, MemberError> check_archive_members(const std::filesystem::path& archive, ArchiveForm form,
                                                       const UnpackLimits& limits, const std::filesystem::path& dest);

// Where a checked member goes, below the folder it is unpacked into: its name, another
// name (a member taken out of its top folder), or nothing to leave it out.
using MemberPlace = std::function<std::optional<std::string>(std::string_view name)>;

// Checks the archive as check_archive_members does, then unpacks it into the existing
// folder `into` with the same reader, each member checked again just before it is written:
// files belong to the program's user with ordinary modes (no owner, group, setuid bit or
// 0777 from the archive), and nothing is written through a link. Without `place`, every
// member goes where its name says.
std::expected<void, MemberError> unpack_archive(const std::filesystem::path& archive, ArchiveForm form,
                                                const UnpackLimits& limits, const std::filesystem::path& into,
                                                const MemberPlace& place = {});

// Walks the unpacked tree without following links, within the same bounds of depth and
// members, and refuses any symbolic link that, resolved component by component through the
// tree as the system would (links met on the way followed inside the tree), leads outside
// `root` or is absolute, and anything but files, folders and links. Gives what it keeps
// fixed modes: folders 0755, files 0755 when the archive made them executable, else 0644.
std::expected<void, std::string> check_unpacked_tree(const std::filesystem::path& root, const UnpackLimits& limits);

// The first regular file named exactly `name` in the tree (depth first, in listing
// order); symbolic links are never followed or taken.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& dir, const std::string& name);

// Whether `file` lies inside `dir`, both made canonical first, compared by files::within.
// The failure says which of the two could not be resolved ("file" or "dir") and why.
struct ContainmentError {
  bool dir = false;
  std::string text;
};
std::expected<bool, ContainmentError> is_inside(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace tw::downloads
