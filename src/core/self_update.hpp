// The shell's self-update as the updater plug-in's operations see it: a check of the one
// configured manifest, the download of the archive it names (with progress reports and its
// signature verified), and the installation of a downloaded archive. The implementation
// lives outside the shell (it needs the network and the archive tools); the program hands
// one over at start, and without one the check finds nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::core {

struct AppConfig;

// An update that the manifest offers: newer than the running version.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // the release notes
  std::string url;                  // the archive for this platform
  std::string signature;            // its minisign signature (Base64 of the block)
  std::optional<uint64_t> size;     // the archive's size in bytes, when the manifest gives it
};

struct UpdateProgress {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<uint64_t> content_length;  // Started: the announced size, when there is one
  uint64_t chunk_length = 0;               // Progress: the bytes of this chunk
};
using UpdateProgressFn = std::function<void(const UpdateProgress&)>;

class SelfUpdate {
 public:
  virtual ~SelfUpdate() = default;
  // The update on offer, nothing when the manifest's version is not newer, or the failure.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  // Downloads the offer's archive and verifies its signature; the verified file.
  virtual std::expected<std::filesystem::path, std::string> download(const UpdateOffer& offer,
                                                                     const UpdateProgressFn& progress) = 0;
  // Puts a downloaded archive in place of the installation; on failure nothing changed.
  virtual std::expected<void, std::string> install(const UpdateOffer& offer, const std::filesystem::path& archive) = 0;
  // Removes a downloaded archive that is no longer needed.
  virtual void discard(const std::filesystem::path& archive) = 0;
  // Called once the program runs (after the start-up hook): what an earlier update left
  // behind is removed.
  virtual void started() {}
};

// Builds the program's self-update from the configuration and the executable's path as it
// was at start.
using SelfUpdateFactory =
    std::function<std::shared_ptr<SelfUpdate>(const AppConfig&, const std::optional<std::filesystem::path>& exe)>;

// The offers the page holds by resource id ("rid"), with the archive downloaded for each.
class UpdateResources {
 public:
  // Keeps the offer under a new id. Only the newest few are kept; the archives of those let
  // go are added to `released` for discarding.
  uint64_t keep(UpdateOffer offer, std::vector<std::filesystem::path>& released);
  std::optional<UpdateOffer> offer(uint64_t rid) const;
  // The archive downloaded for `rid`; a previous one is handed back for discarding.
  std::optional<std::filesystem::path> set_archive(uint64_t rid, std::filesystem::path archive);
  std::optional<std::filesystem::path> take_archive(uint64_t rid);
  // One download or installation at a time.
  bool begin_work();
  void end_work();

 private:
  struct Entry {
    UpdateOffer offer;
    std::optional<std::filesystem::path> archive;
  };
  static constexpr std::size_t kKept = 16;
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_rid_ = 1;
  bool busy_ = false;
};

}  // namespace tw::core
