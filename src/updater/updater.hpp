// Self-update on Linux: the manifest "latest.json" from the one configured address, the
// archive of the newer installation downloaded through the HTTP layer and checked against
// the configured minisign key, and its installation beside the running one.
//
// The installed form is a self-contained folder (the executable, the window-shell module,
// the icons and "installation.json"). An update archive is a .tar.gz of such a folder's
// contents. It is unpacked into a staging folder beside the installed one, exchanged with
// it in one rename, and the previous folder is kept (beside it, as ".<name>.previous") until
// the restarted program runs, which removes it. A failure at any step leaves the
// installation as it was.
#pragma once

#include "core/app_config.hpp"
#include "core/self_update.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::updater {

// The file that marks a folder as an installation of the program (written by the install
// step). Its optional "updater" object ({"endpoints": [one address], "pubkey": ...}) stands
// in for the built-in values for this installation, for a deployment with its own release
// location; whoever can write the folder can replace the executable anyway. Its "kind" is
// "folder" for the self-contained folder of `cmake --install`, and "package" where the
// system's package manager installed the folder and brings its updates.
inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kPackageKind = "package";

// The manifest's key for this platform's build: "linux-" and the machine ("x86_64").
std::string platform_target();

struct Settings {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // Base64 of the minisign public-key block
  std::string current_version;
  std::filesystem::path install_dir;  // the folder of the running executable
  // The package manager owns the installation: it is never replaced from here.
  bool package_managed = false;
  std::string executable = "tallywick";
  std::string target = platform_target();
  // Tests only: a certificate (PEM) trusted besides the system's.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer that moves no byte for this long fails; a slow one that moves goes on.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

// The settings of the installation that holds `exe`: the built-in endpoint and key unless
// the installation file names its own. A file that cannot be read as such is a failure.
std::expected<Settings, std::string> settings_for(const core::UpdaterConfig& builtin, std::string current_version,
                                                  const std::filesystem::path& exe);

struct Manifest {
  std::string version;  // without a leading "v"
  std::optional<std::string> date;
  std::optional<std::string> notes;
  // This platform's build; empty when the manifest has none.
  std::string url;
  std::string signature;
  std::optional<uint64_t> size;
};

// Reads a manifest: "version" (a semantic version), optional "notes" and "pub_date", and
// "platforms" with {"url", "signature"} per target, and optionally the archive's "size"
// in bytes.
std::expected<Manifest, std::string> parse_manifest(std::string_view json_text, std::string_view target);

// Fetches and reads the manifest; an offer when its version is newer than the running one.
std::expected<std::optional<core::UpdateOffer>, std::string> check_for_update(const Settings& settings);

// The most an update archive may be when the manifest gives no size, and what it may unpack to.
inline constexpr uint64_t kMaxUpdateBytes = uint64_t{1024} * 1024 * 1024;
inline constexpr uint64_t kMaxUnpackedUpdateBytes = uint64_t{2048} * 1024 * 1024;

// Whether a signature's trusted comment names this release: among its words (split at
// white space) the offered version (with or without a leading "v") and the platform, as
// in "tallywick 0.2.0 linux-x86_64". minisign signs the comment with the file, so an
// archive signed for one release cannot be offered as another.
bool trusted_comment_names(std::string_view comment, std::string_view version, std::string_view target);

// Downloads the offer's archive into a private temporary folder, reporting Started (with the
// announced size), each chunk and Finished, and verifies its signature. Before anything is
// fetched, the signature must be by the configured key and its signed comment must name
// the offered version and this platform; the download may be no larger than the manifest's
// size (kMaxUpdateBytes without one) and must fit the free space. The archive's path; on
// failure nothing is left behind.
std::expected<std::filesystem::path, std::string> download_update(const Settings& settings,
                                                                  const core::UpdateOffer& offer,
                                                                  const core::UpdateProgressFn& progress);

// The renames of the swap, replaceable by tests. Each answers 0 or an errno value.
struct SwapOps {
  // Exchanges two paths atomically (renameat2 RENAME_EXCHANGE).
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  static SwapOps system();
};

// Where the previous installation is kept until the restarted program runs.
std::filesystem::path previous_installation(const std::filesystem::path& install_dir);

// Verifies the archive again, unpacks it beside the installation (the installers' rules:
// no absolute or ".." member, no link leading outside, no device node or setuid bit, bounded
// depth, members and size, no owner or mode from the archive), checks that it holds an
// installation (the executable and the installation file) whose "version" is the offered
// one and newer than the running one, and swaps it in.
std::expected<void, std::string> install_update(const Settings& settings, const core::UpdateOffer& offer,
                                                const std::filesystem::path& archive,
                                                const SwapOps& ops = SwapOps::system());

// Removes what an earlier update left beside the installation: the previous folder and
// staging folders of installations that did not finish.
void remove_update_leftovers(const std::filesystem::path& install_dir);

// The program's self-update over these steps. A copy that is not an installation, or is
// the portable edition, finds no update and asks no server.
std::shared_ptr<core::SelfUpdate> make_self_update(const core::AppConfig& config,
                                                  const std::optional<std::filesystem::path>& exe);
std::shared_ptr<core::SelfUpdate> make_self_update(std::expected<Settings, std::string> settings,
                                                  SwapOps ops = SwapOps::system());

}  // namespace tw::updater
