// The folders no file the user picks may come from, be written into or be listed: the
// kernel's trees and the program's own folders. The import, the exports and the folder
// listing all ask this one list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::storage {

struct ProtectedFolder {
  enum class Kind : unsigned char { System, Data, Configuration, Autostart };
  Kind kind;
  std::filesystem::path folder;  // canonical as far as it exists
  std::string what;              // "the application's data folder", "a system folder (/proc)"
};

// The kernel's trees (/proc, /sys, /dev, whose files pose as regular ones: /proc/self/mem),
// the data folder `data_dir` (the database and the recordings), the folder of the key that
// protects the stored secrets and the folder of the start-at-log-in entries.
std::vector<ProtectedFolder> protected_folders(const std::filesystem::path& data_dir);

// The first of those folders that `path` (canonical) lies in, if any.
std::optional<ProtectedFolder> protected_folder_holding(const std::filesystem::path& path,
                                                        const std::filesystem::path& data_dir);

}  // namespace tw::storage
