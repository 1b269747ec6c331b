// The kept results of recordings in progress: one scratch folder per recording, one file
// per key, written under a temporary name and renamed into place.
#include "common/live_results.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/scratch.hpp"
#include "common/sha256.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace tw::live_results {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tallywick_lib::live_results";

struct Entry {
  bool open = false;
  fs::path folder;  // empty until the first result is kept
  std::function<void()> on_close;
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, Entry>& entries() {
  static std::map<std::string, Entry> e;
  return e;
}

// One name per recording however its path is spelt.
std::string name_of(const fs::path& recording) {
  std::error_code ec;
  auto full = fs::weakly_canonical(recording, ec);
  return (ec ? recording.lexically_normal() : full).string();
}

// Keys may hold anything; file names are their digests, after the digest of their kind
// (the key's first line), so that one kind can go alone.
std::string kind_prefix(std::string_view kind) { return common::sha256_hex(kind).substr(0, 12) + "-"; }
fs::path file_for(const fs::path& folder, std::string_view key) {
  return folder / (kind_prefix(key.substr(0, key.find('\n'))) + common::sha256_hex(key) + ".result");
}

void remove_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

void open(const fs::path& recording, std::function<void()> on_close) {
  std::lock_guard lock(mu());
  Entry& entry = entries()[name_of(recording)];
  entry.open = true;
  entry.on_close = std::move(on_close);
}

void close(const fs::path& recording) {
  std::function<void()> told;
  {
    std::lock_guard lock(mu());
    auto it = entries().find(name_of(recording));
    if (it == entries().end()) return;
    it->second.open = false;
    told = std::move(it->second.on_close);
    it->second.on_close = nullptr;
    if (it->second.folder.empty()) entries().erase(it);
  }
  if (told) told();
}

std::expected<void, std::string> keep(const fs::path& recording, std::string_view key, const fs::path& file) {
  std::lock_guard lock(mu());
  auto it = entries().find(name_of(recording));
  if (it == entries().end() || !it->second.open) return std::unexpected(std::string("the recording has stopped"));
  if (common::quit_requested()) return std::unexpected(std::string(common::kQuitting));
  Entry& entry = it->second;
  std::error_code ec;
  if (entry.folder.empty() || !fs::is_directory(entry.folder, ec)) {
    auto made = scratch::make_folder("live-");
    if (!made) return std::unexpected(fmt::format("no folder for the results: {}", std::strerror(made.error())));
    entry.folder = std::move(*made);
  }
  const fs::path target = file_for(entry.folder, key);
  const fs::path partial = target.string() + ".part";
  auto removal = common::remove_at_quit(partial);
  if (!removal) return std::unexpected(std::string(common::kQuitting));
  if (!fs::copy_file(file, partial, fs::copy_options::overwrite_existing, ec) || common::quit_requested()) {
    const std::string cause = ec ? ec.message() : std::string(common::kQuitting);
    fs::remove(partial, ec);
    return std::unexpected(cause);
  }
  fs::rename(partial, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    fs::remove(partial, ec);
    return std::unexpected(cause);
  }
  return {};
}

bool take(const fs::path& recording, std::string_view key, const fs::path& copy_to) {
  std::lock_guard lock(mu());
  auto it = entries().find(name_of(recording));
  if (it == entries().end() || it->second.folder.empty()) return false;
  const fs::path source = file_for(it->second.folder, key);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  if (!fs::copy_file(source, copy_to, fs::copy_options::overwrite_existing, ec)) {
    log::warn(kTarget, "Could not read a result kept from the recording; it is made again",
              {{"recording", recording.string()}, {"error", ec.message()}});
    fs::remove(copy_to, ec);
    return false;
  }
  return true;
}

bool any(const fs::path& recording) {
  std::lock_guard lock(mu());
  auto it = entries().find(name_of(recording));
  return it != entries().end() && !it->second.folder.empty();
}

void forget(const fs::path& recording) {
  fs::path folder;
  {
    std::lock_guard lock(mu());
    auto it = entries().find(name_of(recording));
    if (it == entries().end()) return;
    folder = std::move(it->second.folder);
    entries().erase(it);
  }
  remove_folder(folder);
}

void forget_kind(const fs::path& recording, std::string_view kind) {
  std::lock_guard lock(mu());
  auto it = entries().find(name_of(recording));
  if (it == entries().end() || it->second.folder.empty()) return;
  const std::string prefix = kind_prefix(kind);
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(it->second.folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) gone.push_back(entry.path());
  }
  for (const auto& path : gone) fs::remove(path, ec);
  // Nothing else kept: the folder goes too.
  if (fs::is_empty(it->second.folder, ec) && !ec) {
    remove_folder(it->second.folder);
    it->second.folder.clear();
    if (!it->second.open) entries().erase(it);
  }
}

std::optional<fs::path> folder_of(const fs::path& recording) {
  std::lock_guard lock(mu());
  auto it = entries().find(name_of(recording));
  if (it == entries().end() || it->second.folder.empty()) return std::nullopt;
  return it->second.folder;
}

}  // namespace tw::live_results
