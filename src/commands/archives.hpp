// Archives of the installers, unpacked by the system tar programs (GNU tar for .tar.bz2,
// bsdtar for ZIP) run with an argv only, and the checks that keep what they unpack inside
// the folder it was unpacked into.
#pragma once

#include "platform/process/process.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::commands::detail {

// Runs a tar program found on PATH and waits for it. The failure is the text of a program
// that could not be started.
std::expected<platform::ProcessResult, std::string> run_tar(const std::vector<std::string>& argv);

// Refuses an archive with a member whose name is absolute or has a ".." component, before
// anything is unpacked. The failure names the member, or (`unreadable`) carries the lister's
// own text for an archive it cannot read, which callers report as a failed unpacking.
struct MemberError {
  bool unreadable = false;
  std::string text;
};
std::expected<void, MemberError> check_archive_members(const std::filesystem::path& archive);

// Walks the unpacked tree without following links and refuses any symbolic link whose
// target lies outside `root`.
std::expected<void, std::string> check_links_inside(const std::filesystem::path& root);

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

}  // namespace tw::commands::detail
