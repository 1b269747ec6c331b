// The folder listing behind the page's own file dialog (serve mode without a display): one
// folder's entries, names and kinds only, and only inside the user's home folder.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "storage/protected_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;

// The most entries one listing answers; the answer says how many more there are.
constexpr std::size_t kMaxListedEntries = 2000;

bool name_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

struct Entry {
  bool folder;
  std::string name;
};

// Folders first, then by name.
bool entry_before(const Entry& a, const Entry& b) {
  if (a.folder != b.folder) return a.folder;
  return name_before(a.name, b.name);
}

std::string failure_text(const files::OpenFailure& f) {
  if (f.kind == files::OpenFailure::Kind::SymbolicLink) return "a part of the path was replaced by a link";
  if (f.kind == files::OpenFailure::Kind::System) return std::error_code(f.err, std::generic_category()).message();
  return "not a folder";
}

// The entries of the folder open at `dir` (which is `folder`): the first kMaxListedEntries
// in listing order and how many more there are. Only those first entries are ever held,
// whatever the folder's size.
std::expected<std::pair<std::vector<Entry>, std::size_t>, std::string> read_entries(const files::Fd& dir,
                                                                                   const fs::path& folder,
                                                                                   const fs::path& home) {
  int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing), ::closedir);
  if (!stream) {
    int err = errno;
    ::close(listing);
    return std::unexpected(std::error_code(err, std::generic_category()).message());
  }
  // A max-heap by listing order: its top is the last of the entries kept so far.
  std::vector<Entry> kept;
  std::size_t more = 0;
  auto keep = [&](Entry e) {
    if (kept.size() < kMaxListedEntries) {
      kept.push_back(std::move(e));
      std::push_heap(kept.begin(), kept.end(), entry_before);
      return;
    }
    ++more;
    if (!entry_before(e, kept.front())) return;
    std::pop_heap(kept.begin(), kept.end(), entry_before);
    kept.back() = std::move(e);
    std::push_heap(kept.begin(), kept.end(), entry_before);
  };
  for (errno = 0; const dirent* d = ::readdir(stream.get()); errno = 0) {
    std::string name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    // A name that is not UTF-8 could only come back altered, and then open nothing.
    if (text::utf8_lossy(name) != name) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == EACCES) return std::unexpected(std::string("Permission denied"));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(folder / name, ec);
      // The kind is taken from the resolved target itself, without following a link again:
      // a link swapped in after the resolution tells nothing of what lies outside home.
      if (ec || !files::within(target, home) || ::lstat(target.c_str(), &st) != 0) continue;
    }
    if (S_ISDIR(st.st_mode)) keep({true, std::move(name)});
    else if (S_ISREG(st.st_mode)) keep({false, std::move(name)});
  }
  if (errno != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::sort_heap(kept.begin(), kept.end(), entry_before);
  return std::pair{std::move(kept), more};
}

// Arguments: `path` (optional; absolute, "~", "~/..." or relative to the home folder; none
// lists the home folder). Answer: {path, parent, entries: [{name, kind}], more} with the
// path as resolved, the parent (null at the home folder), the entries' kinds "folder" or
// "file", folders first, at most kMaxListedEntries of them, and how many more the folder
// holds. Hidden entries, other kinds of entries, names that are not UTF-8 and links that
// lead out of the home folder are left out. The path comes from outside: it is resolved
// (links included) and refused when it leads out of the home folder; the folder so
// resolved is then opened part by part without following links and listed through that
// descriptor, so a part swapped for a link meanwhile cannot lead the listing elsewhere.
// A folder that cannot be read is an error, never an empty listing. The listing runs on
// the blocking pool.
core::CommandReply list_folder(core::CommandContext& ctx) {
  TW_ARG(requested, ctx.args().optional<std::string>("path"));
  TW_STATE(st);
  return core::run_blocking(ctx.app(), [text = requested.value_or(""), data_dir = st.data_dir]() -> core::CommandReply {
    auto home = files::home_folder();
    if (!home) return std::unexpected(std::string("The home folder cannot be found"));
    fs::path wanted;
    if (text.empty() || text == "~") {
      wanted = *home;
    } else if (text.starts_with("~/")) {
      wanted = *home / text.substr(2);
    } else {
      wanted = fs::path(text).is_absolute() ? fs::path(text) : *home / text;
    }
    // Outside home one answer, whatever is there: whether a path exists, is a folder or may
    // be read is never told. The part that exists is resolved (links included) and the rest
    // taken as written.
    const std::string outside = "Only folders inside your home folder can be listed";
    if (!files::leads_inside(wanted, *home)) return std::unexpected(outside);
    // The program's own folders (the key of the stored secrets, the data folder, the
    // start-at-log-in entries) may lie in the home folder; they are never listed.
    const auto places = storage::protected_folders(data_dir);
    auto refused = [&](const fs::path& path, bool resolved) -> std::optional<std::string> {
      for (const auto& place : places) {
        if (!(resolved ? files::within(path, place.folder) : files::leads_inside(path, place.folder))) continue;
        if (place.kind == storage::ProtectedFolder::Kind::Configuration)
          return std::string("The folder of Tallywick's secret key cannot be listed");
        std::string what = place.what;
        what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
        return fmt::format("{} cannot be listed", what);
      }
      return std::nullopt;
    };
    if (auto refusal = refused(wanted, false)) return std::unexpected(*refusal);
    std::error_code ec;
    fs::path folder = fs::canonical(wanted, ec);
    if (ec) return std::unexpected(fmt::format("Cannot open the folder {}: {}", wanted.string(), ec.message()));
    if (!files::within(folder, *home)) return std::unexpected(outside);
    if (auto refusal = refused(folder, true)) return std::unexpected(*refusal);
    if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
    auto dir = files::open_folder_nofollow(folder);
    if (!dir) return std::unexpected(fmt::format("Cannot open the folder {}: {}", folder.string(), failure_text(dir.error())));
    auto entries = read_entries(*dir, folder, *home);
    if (!entries)
      return std::unexpected(fmt::format("Cannot read the folder {}: {}", folder.string(), entries.error()));

    nlohmann::ordered_json answer;
    answer["path"] = folder.string();
    answer["parent"] = folder == *home ? nlohmann::ordered_json() : nlohmann::ordered_json(folder.parent_path().string());
    answer["entries"] = nlohmann::ordered_json::array();
    for (auto& e : entries->first) answer["entries"].push_back({{"name", e.name}, {"kind", e.folder ? "folder" : "file"}});
    answer["more"] = entries->second;
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
}

}  // namespace

void register_folder_commands(core::CommandRouter& router) {
  router.add("list_folder", list_folder, core::PathArguments::Taken);
}

}  // namespace tw::commands
