// Path questions and clean-ups that never throw: whether something is there (following a
// final link or not), and removals whose failure changes nothing for the caller.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tw {

// Whether `p` leads to something, following a final link: a dangling link is absent. A path
// that cannot be examined (no permission on a folder on the way) counts as absent.
bool path_exists(const std::filesystem::path& p);

// Whether `p` names a directory entry of any kind, a link itself (dangling or not)
// included. A path that cannot be examined counts as absent.
bool entry_exists(const std::filesystem::path& p);

// Removes the file, link or empty folder `p` when it is there; a failure is ignored.
void remove_quietly(const std::filesystem::path& p);

// Removes `p` with everything beneath it when it is there. Never throws; the failure, if
// any, is returned for a caller that reports it.
std::error_code remove_all_quietly(const std::filesystem::path& p);

// A file's identity for the key of work made from it: its path, size and time of change
// ("<path>|missing" when it cannot be read).
std::string file_identity(const std::filesystem::path& path);

}  // namespace tw
