// The one folder for the program's temporary files (chunk recordings, converted copies,
// prompt files, unpacked downloads in flight): named after the data folder, cleared of an
// earlier run's leftovers at start and removed at quit, so an interrupted run leaves
// nothing behind in the system's temporary folder for long.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::scratch {

// The root for the data folder `data_dir`: "tallywick-<uid>-<hash of the folder>" in the
// system's temporary folder.
std::filesystem::path root_for(const std::filesystem::path& data_dir);

// At start, once the data folder is this instance's alone: removes what an earlier run
// left in the root and makes it afresh (mode 0700, owned by this user, no link). When the
// root cannot be made safely, temporary files go to the system's temporary folder.
void open_root(const std::filesystem::path& data_dir);

// At quit (and at the process's exit in any case): removes the root with everything in
// it, and every earlier root this process opened.
void remove_root();

// The folder new temporary folders and files go into: the root once opened (made again
// when it has gone while the program runs), else the system's temporary folder.
std::filesystem::path current_root();

// A new folder "<prefix>XXXXXX" (mode 0700) in the current root, or the errno (also when
// there is no root and the system's temporary folder is unusable).
std::expected<std::filesystem::path, int> make_folder(std::string_view prefix);

// A new file "<prefix>XXXXXX" (mode 0600) in the current root, open for writing: its
// descriptor and path, or the errno.
std::expected<std::pair<int, std::filesystem::path>, int> make_file(std::string_view prefix);

}  // namespace tw::scratch
