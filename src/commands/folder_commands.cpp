// The folder listing behind the page's own file dialog (serve mode without a display): one
// folder's entries, names and kinds only, and only inside the user's home folder.
#include "commands/commands.hpp"

#include "common/log.hpp"
#include "lib/app_state.hpp"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  const char* env = std::getenv("HOME");
  std::string home = env && *env ? env : "";
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(home, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Whether a resolved path is `home` or lies below it, compared by whole components.
bool inside(const fs::path& resolved, const fs::path& home) {
  auto [h, p] = std::mismatch(home.begin(), home.end(), resolved.begin(), resolved.end());
  return h == home.end();
}

bool name_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// Arguments: `path` (optional; absolute, "~", "~/..." or relative to the home folder; none
// lists the home folder). Answer: {path, parent, entries: [{name, kind}]} with the path as
// resolved, the parent (null at the home folder) and the entries' kinds "folder" or "file",
// folders first. Hidden entries, other kinds of entries and links that lead out of the home
// folder are left out. The path comes from outside: it is resolved (links included) and
// refused when it leads out of the home folder.
lib::CommandReply list_folder(lib::CommandContext& ctx) {
  auto requested = ctx.args().optional<std::string>("path");
  if (!requested) return std::unexpected(requested.error());
  auto home = home_folder();
  if (!home) return std::unexpected(std::string("The home folder cannot be found"));

  std::string text = requested->value_or("");
  fs::path wanted;
  if (text.empty() || text == "~") {
    wanted = *home;
  } else if (text.starts_with("~/")) {
    wanted = *home / text.substr(2);
  } else {
    wanted = fs::path(text).is_absolute() ? fs::path(text) : *home / text;
  }
  std::error_code ec;
  fs::path folder = fs::canonical(wanted, ec);
  if (ec) return std::unexpected(fmt::format("Cannot open the folder {}: {}", wanted.string(), ec.message()));
  if (!inside(folder, *home)) return std::unexpected(std::string("Only folders inside your home folder can be listed"));
  if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));

  std::vector<std::string> folders, files;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(fmt::format("Cannot open the folder {}: {}", folder.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec)) {
      fs::path target = fs::canonical(it->path(), entry_ec);
      if (entry_ec || !inside(target, *home)) continue;
    }
    auto status = it->status(entry_ec);  // follows a link to its target
    if (entry_ec) continue;
    if (fs::is_directory(status)) folders.push_back(std::move(name));
    else if (fs::is_regular_file(status)) files.push_back(std::move(name));
  }
  std::sort(folders.begin(), folders.end(), name_before);
  std::sort(files.begin(), files.end(), name_before);

  nlohmann::ordered_json answer;
  answer["path"] = folder.string();
  answer["parent"] = folder == *home ? nlohmann::ordered_json() : nlohmann::ordered_json(folder.parent_path().string());
  answer["entries"] = nlohmann::ordered_json::array();
  for (auto& n : folders) answer["entries"].push_back({{"name", n}, {"kind", "folder"}});
  for (auto& n : files) answer["entries"].push_back({{"name", n}, {"kind", "file"}});
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void register_folder_commands(lib::CommandRouter& router) { router.add("list_folder", list_folder); }

}  // namespace tw::commands
