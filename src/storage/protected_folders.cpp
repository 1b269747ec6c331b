#include "storage/protected_folders.hpp"

#include "autostart/autostart.hpp"
#include "common/file_checks.hpp"
#include "platform/secrets/secrets.hpp"

#include <fmt/format.h>

namespace tw::storage {

std::vector<ProtectedFolder> protected_folders(const std::filesystem::path& data_dir) {
  using Kind = ProtectedFolder::Kind;
  std::vector<ProtectedFolder> out;
  for (const char* system : {"/proc", "/sys", "/dev"})
    out.push_back({Kind::System, system, fmt::format("a system folder ({})", system)});
  auto add = [&](Kind kind, const std::filesystem::path& folder, const char* what) {
    if (auto canonical = files::canonical_folder(folder)) out.push_back({kind, *canonical, what});
  };
  add(Kind::Data, data_dir, "the application's data folder");
  if (auto key = platform::secrets::key_file_path())
    add(Kind::Configuration, key->parent_path(), "the application's configuration folder");
  add(Kind::Autostart, autostart::autostart_entry_path().parent_path(), "the autostart folder");
  return out;
}

std::optional<ProtectedFolder> protected_folder_holding(const std::filesystem::path& path,
                                                        const std::filesystem::path& data_dir) {
  for (auto& place : protected_folders(data_dir))
    if (files::within(path, place.folder)) return std::move(place);
  return std::nullopt;
}

}  // namespace tw::storage
