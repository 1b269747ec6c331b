// Manifest, download, verification and installation of updates.
#include "updater/updater.hpp"

#include "common/disk_room.hpp"
#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/scratch.hpp"
#include "common/text.hpp"
#include "downloads/archives.hpp"
#include "downloads/downloads.hpp"
#include "net/download.hpp"
#include "net/proxy.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tw::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdateTarget = "tallywick_updater";
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

std::expected<net::Client, std::string> update_client(const Settings& s) {
  auto builder = net::choose_http_proxy(std::nullopt);
  builder.connect_timeout(s.connect_timeout).stall_timeout(s.stall_timeout).max_redirects(0);
  if (s.extra_ca_file) builder.ca_file(*s.extra_ca_file);
  auto client = builder.build();
  if (!client) return std::unexpected(client.error().chain());
  return std::move(*client);
}

std::optional<uint64_t> content_length(const std::vector<net::Header>& headers) {
  for (const auto& h : headers) {
    if (!text::ascii_iequals(h.name, "content-length")) continue;
    try {
      std::size_t used = 0;
      uint64_t n = std::stoull(h.value, &used);
      if (used == h.value.size()) return n;
    } catch (...) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string errno_text(int e) { return std::strerror(e); }

bool is_installation(const fs::path& dir, const std::string& executable) {
  std::error_code ec;
  auto exe = fs::symlink_status(dir / executable, ec);
  if (ec || !fs::is_regular_file(exe) || (exe.permissions() & fs::perms::owner_exec) == fs::perms::none) return false;
  auto marker = fs::symlink_status(dir / kInstallationFile, ec);
  return !ec && fs::is_regular_file(marker);
}

// The key and the signature, once the signature is known to be by that key for this very
// release: checked before anything is downloaded, and again with the file.
std::expected<std::pair<PublicKey, Signature>, std::string> release_signature(const Settings& s,
                                                                              const core::UpdateOffer& offer) {
  auto key = parse_public_key(s.pubkey);
  if (!key) return std::unexpected(fmt::format("Update signature check failed: {}", key.error()));
  auto signature = parse_signature(offer.signature);
  if (!signature) return std::unexpected(fmt::format("Update signature check failed: {}", signature.error()));
  if (auto ok = verify_trusted_comment(*key, *signature); !ok)
    return std::unexpected(fmt::format("Update signature check failed: {}", ok.error()));
  if (!trusted_comment_names(signature->trusted_comment, offer.version, s.target))
    return std::unexpected(fmt::format(
        "Update signature check failed: the archive was signed as '{}', not as version {} for {}",
        text::utf8_lossy(signature->trusted_comment), offer.version, s.target));
  return std::pair{std::move(*key), std::move(*signature)};
}

std::expected<void, std::string> verify_archive(const Settings& s, const core::UpdateOffer& offer, const fs::path& file) {
  auto checked = release_signature(s, offer);
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = verify_file(checked->first, checked->second, file); !ok)
    return std::unexpected(fmt::format("Update signature check failed: {}", ok.error()));
  return {};
}

// The installation file's "version" in the unpacked archive: the offered version, newer
// than the running one.
std::expected<void, std::string> check_unpacked_version(const Settings& s, const core::UpdateOffer& offer,
                                                        const fs::path& staging) {
  std::ifstream in(staging / kInstallationFile, std::ios::binary);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  const auto text = j.is_object() ? optional_text(j, "version") : std::nullopt;
  const auto found = text ? parse_version(*text) : std::nullopt;
  if (!found)
    return std::unexpected(fmt::format("Update refused: the archive's {} names no version", kInstallationFile));
  const auto offered = parse_version(offer.version);
  if (!offered || compare_versions(*found, *offered) != std::strong_ordering::equal)
    return std::unexpected(
        fmt::format("Update refused: the archive holds version {}, not the offered {}", version_text(*found), offer.version));
  const auto current = parse_version(s.current_version);
  if (!current || compare_versions(*found, *current) != std::strong_ordering::greater)
    return std::unexpected(fmt::format("Update refused: the archive's version {} is not newer than the running {}",
                                       version_text(*found), s.current_version));
  return {};
}

// An update folder is removed with what it holds; a failure is logged, never raised.
void remove_update_folder(const fs::path& p) {
  if (const std::error_code ec = remove_all_quietly(p))
    log::warn(kUpdateTarget, "Could not remove an update folder", {{"path", p.string()}, {"error", ec.message()}});
}

std::string package_managed_text(const fs::path& dir) {
  return fmt::format("{} was installed by the system's package manager, which brings its updates, so it is not replaced "
                     "from here",
                     dir.string());
}

std::string hidden_name(const fs::path& install_dir, std::string_view suffix) {
  return fmt::format(".{}.{}", install_dir.filename().string(), suffix);
}

}  // namespace

bool trusted_comment_names(std::string_view comment, std::string_view version, std::string_view target) {
  bool named_version = false, named_target = false;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    comment.remove_prefix(word.size());
    if (word == target) named_target = true;
    if (word.starts_with('v')) word.remove_prefix(1);
    if (!version.empty() && word == version) named_version = true;
  }
  return named_version && named_target;
}

std::string platform_target() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

std::expected<Settings, std::string> settings_for(const core::UpdaterConfig& builtin, std::string current_version,
                                                  const fs::path& exe) {
  Settings s;
  s.current_version = std::move(current_version);
  s.install_dir = exe.parent_path();
  s.executable = exe.filename().string();
  if (builtin.endpoints.size() != 1)
    return std::unexpected(fmt::format("The updater needs exactly one endpoint, not {}", builtin.endpoints.size()));
  s.endpoint = builtin.endpoints.front();
  s.pubkey = builtin.pubkey;

  const fs::path file = s.install_dir / kInstallationFile;
  if (!path_exists(file)) return s;
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("The update settings in {} are invalid: {}", file.string(), why));
  };
  std::ifstream in(file, std::ios::binary);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid("not a JSON object");
  if (auto kind = j.find("kind"); kind != j.end()) {
    if (!kind->is_string()) return invalid("\"kind\" is not a text");
    s.package_managed = kind->get<std::string>() == kPackageKind;
  }
  auto it = j.find("updater");
  if (it == j.end()) return s;
  if (!it->is_object()) return invalid("\"updater\" is not an object");
  if (auto e = it->find("endpoints"); e != it->end()) {
    if (!e->is_array() || e->size() != 1 || !(*e)[0].is_string()) return invalid("\"endpoints\" must list one address");
    s.endpoint = (*e)[0].get<std::string>();
  }
  if (auto k = it->find("pubkey"); k != it->end()) {
    if (!k->is_string()) return invalid("\"pubkey\" is not a text");
    s.pubkey = k->get<std::string>();
  }
  if (auto key = parse_public_key(s.pubkey); !key) return invalid(key.error());
  return s;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text, std::string_view target) {
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("The update manifest is not a JSON object"));
  auto version_text_value = optional_text(j, "version");
  if (!version_text_value) return std::unexpected(std::string("The update manifest has no version"));
  auto version = parse_version(*version_text_value);
  if (!version)
    return std::unexpected(fmt::format("The update manifest's version '{}' is not a semantic version", *version_text_value));
  Manifest m;
  m.version = updater::version_text(*version);
  m.date = optional_text(j, "pub_date");
  m.notes = optional_text(j, "notes");
  if (auto platforms = j.find("platforms"); platforms != j.end() && platforms->is_object()) {
    if (auto build = platforms->find(std::string(target)); build != platforms->end()) {
      if (!build->is_object()) return std::unexpected(fmt::format("The update manifest's build for {} is not an object", target));
      auto url = optional_text(*build, "url");
      auto signature = optional_text(*build, "signature");
      if (!url || !signature || url->empty() || signature->empty())
        return std::unexpected(fmt::format("The update manifest's build for {} lacks its url or signature", target));
      m.url = *url;
      m.signature = *signature;
      if (auto size = build->find("size"); size != build->end()) {
        if (!size->is_number_unsigned() || size->get<uint64_t>() == 0)
          return std::unexpected(fmt::format("The update manifest's size for {} is not a number of bytes", target));
        m.size = size->get<uint64_t>();
      }
    }
  }
  return m;
}

std::expected<std::optional<core::UpdateOffer>, std::string> check_for_update(const Settings& s) {
  if (auto allowed = net::check_download_address(s.endpoint); !allowed)
    return std::unexpected(fmt::format("The update address is refused: {}", allowed.error()));
  auto current = parse_version(s.current_version);
  if (!current) return std::unexpected(fmt::format("The running version '{}' is not a semantic version", s.current_version));
  auto client = update_client(s);
  if (!client) return std::unexpected(fmt::format("Update check failed: {}", client.error()));

  std::string body;
  int status = 0;
  bool too_large = false;
  net::StreamHandler handler;
  handler.on_head = [&](int st, const std::vector<net::Header>&) {
    status = st;
    return st >= 200 && st <= 299;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto request = net::Request::get(s.endpoint);
  request.header("Accept", "application/json");
  auto r = net::stream_download(*client, std::move(request), handler);
  if (too_large) return std::unexpected(std::string("Update check failed: the manifest is larger than 1 MiB"));
  if (status == 204) return std::optional<core::UpdateOffer>();
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected(fmt::format("Update check failed: the update server answered {}", net::status_text(status)));
  if (!r) return std::unexpected(fmt::format("Update check failed: {}", r.error().chain()));

  auto manifest = parse_manifest(body, s.target);
  if (!manifest) return std::unexpected(manifest.error());
  auto offered = parse_version(manifest->version);
  if (compare_versions(*offered, *current) != std::strong_ordering::greater) return std::optional<core::UpdateOffer>();
  if (manifest->url.empty())
    return std::unexpected(fmt::format("The update manifest offers version {} but no build for {}", manifest->version, s.target));
  if (auto allowed = net::check_download_address(manifest->url); !allowed)
    return std::unexpected(fmt::format("The update's download address is refused: {}", allowed.error()));
  core::UpdateOffer offer;
  offer.current_version = s.current_version;
  offer.version = manifest->version;
  offer.date = manifest->date;
  offer.body = manifest->notes;
  offer.url = manifest->url;
  offer.signature = manifest->signature;
  offer.size = manifest->size;
  return std::optional<core::UpdateOffer>(std::move(offer));
}

std::expected<fs::path, std::string> download_update(const Settings& s, const core::UpdateOffer& offer,
                                                     const core::UpdateProgressFn& progress) {
  // A signature that cannot be this release's is refused before its archive is fetched.
  if (auto checked = release_signature(s, offer); !checked) return std::unexpected(checked.error());
  const uint64_t limit = offer.size.value_or(kMaxUpdateBytes);
  auto client = update_client(s);
  if (!client) return std::unexpected(fmt::format("The update download failed: {}", client.error()));
  auto made = scratch::make_folder("tallywick-update-");
  if (!made)
    return std::unexpected(fmt::format("The update download failed: no temporary folder: {}", errno_text(made.error())));
  const fs::path dir = *made;
  const fs::path file = dir / "update.tar.gz";
  auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
    remove_update_folder(dir);
    return std::unexpected(std::move(text));
  };
  auto opened = files::open_own_file(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return fail(fmt::format("The update download failed: {}", files::own_file_failure_text(opened.error())));
  int fd = opened->release();

  int status = 0;
  std::optional<uint64_t> expected;
  uint64_t received = 0;
  int write_error = 0;
  std::optional<std::string> refused;
  std::optional<disk::Claim> claim;  // held while the download runs
  net::StreamHandler handler;
  handler.on_head = [&](int st, const std::vector<net::Header>& headers) {
    status = st;
    if (st < 200 || st > 299) return false;
    expected = content_length(headers);
    if (expected && *expected > limit) {
      refused = fmt::format("The update download was refused: the server announced {} bytes, more than the {} expected",
                            *expected, limit);
      return false;
    }
    // The whole announced size is claimed at once; without one the download claims as it goes.
    if (expected) {
      auto taken = disk::Claim::take(dir, *expected);
      if (!taken) {
        refused = fmt::format("The update download was refused: it needs {} bytes and {} are free{}", *expected,
                              taken.error().free, taken.error().reasons());
        return false;
      }
      claim.emplace(std::move(*taken));
    } else {
      claim.emplace(disk::Claim::track(dir));
    }
    if (progress) progress({core::UpdateProgress::Kind::Started, expected, 0});
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (received + chunk.size() > limit) {
      refused = fmt::format("The update download was refused: the server sent more than the {} bytes expected", limit);
      return false;
    }
    // Each chunk is checked against the room as it arrives, so that whatever else fills the
    // disk meanwhile stops the download before it eats into the reserve.
    if (auto fits = claim ? claim->write(chunk.size()) : std::expected<void, disk::Shortage>{}; !fits) {
      refused = fmt::format("The update download was refused: it needs more than {} bytes and {} are free{}",
                            received + chunk.size(), fits.error().free, fits.error().reasons());
      return false;
    }
    for (std::size_t done = 0; done < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    if (progress) progress({core::UpdateProgress::Kind::Progress, std::nullopt, chunk.size()});
    return true;
  };
  auto r = net::stream_download(*client, net::Request::get(offer.url), handler);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (refused) return fail(*refused);
  if (status != 0 && (status < 200 || status > 299))
    return fail(fmt::format("The update download failed: the server answered {}", net::status_text(status)));
  if (write_error || closed)
    return fail(fmt::format("The update download failed: cannot write it: {}", errno_text(write_error ? write_error : closed)));
  if (expected && received < *expected)
    return fail(fmt::format("The update download was cut short: {} of {} bytes arrived", received, *expected));
  if (!r) return fail(fmt::format("The update download failed: {}", r.error().chain()));
  if (offer.size && received != *offer.size)
    return fail(fmt::format("The update download was cut short: {} of {} bytes arrived", received, *offer.size));
  if (progress) progress({core::UpdateProgress::Kind::Finished, std::nullopt, 0});
  if (auto verified = verify_archive(s, offer, file); !verified) return fail(verified.error());
  log::info(kUpdateTarget, "Update downloaded and verified", {{"version", offer.version}, {"bytes", std::to_string(received)}});
  return file;
}

SwapOps SwapOps::system() {
  SwapOps ops;
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  ops.rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; };
  return ops;
}

fs::path previous_installation(const fs::path& install_dir) {
  return install_dir.parent_path() / hidden_name(install_dir, "previous");
}

std::expected<void, std::string> install_update(const Settings& s, const core::UpdateOffer& offer, const fs::path& archive,
                                                const SwapOps& ops) {
  const fs::path& dir = s.install_dir;
  std::error_code ec;
  // A folder that is not an installation (the build folder) is never replaced, and the
  // portable edition keeps its data inside its folder, so it is updated by hand.
  if (!is_installation(dir, s.executable))
    return std::unexpected(fmt::format("{} is not an installed copy of Tallywick, so it cannot update itself", dir.string()));
  if (path_exists(dir / ".portable"))
    return std::unexpected(std::string("The portable edition is updated by hand from the download page"));
  if (s.package_managed) return std::unexpected(package_managed_text(dir));
  if (auto verified = verify_archive(s, offer, archive); !verified) return std::unexpected(verified.error());

  const fs::path parent = dir.parent_path();
  std::string tmpl = (parent / hidden_name(dir, "staging-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return std::unexpected(fmt::format("Cannot prepare the update beside {}: {}", dir.string(), errno_text(errno)));
  const fs::path staging = tmpl;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_update_folder(staging);
    log::warn(kUpdateTarget, "Update not installed; the installation is unchanged", {{"error", text}});
    return std::unexpected(std::move(text));
  };

  const downloads::UnpackLimits limits{.max_bytes = kMaxUnpackedUpdateBytes};
  if (auto unpacked = downloads::unpack_archive(archive, downloads::ArchiveForm::TarGzip, limits, staging); !unpacked)
    return fail(unpacked.error().unreadable ? fmt::format("Failed to unpack the update: {}", unpacked.error().text)
                                            : unpacked.error().text);
  if (auto tree = downloads::check_unpacked_tree(staging, limits); !tree) return fail(tree.error());
  if (!is_installation(staging, s.executable))
    return fail(fmt::format("The update archive holds no installation ({} and {} are missing)", s.executable,
                            kInstallationFile));
  if (auto version = check_unpacked_version(s, offer, staging); !version) return fail(version.error());
  // The staging folder was made private; the installation keeps the access it had.
  fs::permissions(staging, fs::status(dir, ec).permissions(), ec);

  const fs::path previous = previous_installation(dir);
  if (entry_exists(previous)) remove_update_folder(previous);

  if (int e = ops.exchange(staging, dir); e == 0) {
    // The staging path now holds the previous installation.
    if (int r = ops.rename(staging, previous); r != 0)
      log::warn(kUpdateTarget, "The previous installation stays in the staging folder", {{"error", errno_text(r)}});
  } else if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
    // No atomic exchange on this file system: two renames, the first undone on failure.
    if (int r = ops.rename(dir, previous); r != 0)
      return fail(fmt::format("Failed to move the installation aside: {}", errno_text(r)));
    if (int r = ops.rename(staging, dir); r != 0) {
      int back = ops.rename(previous, dir);
      if (back != 0) {
        log::error(kUpdateTarget, "The installation could not be put back",
                   {{"previous", previous.string()}, {"error", errno_text(back)}});
        return fail(fmt::format("Failed to put the update in place: {}; the installation is in {}", errno_text(r),
                                previous.string()));
      }
      return fail(fmt::format("Failed to put the update in place: {}", errno_text(r)));
    }
  } else {
    return fail(fmt::format("Failed to put the update in place: {}", errno_text(e)));
  }
  log::info(kUpdateTarget, "Update installed", {{"version", offer.version}, {"folder", dir.string()}});
  return {};
}

void remove_update_leftovers(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path parent = install_dir.parent_path();
  const std::string previous = hidden_name(install_dir, "previous");
  const std::string staging = hidden_name(install_dir, "staging-");
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != previous && !name.starts_with(staging)) continue;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    log::info(kUpdateTarget, "Removing what an earlier update left", {{"path", it->path().string()}});
    remove_update_folder(it->path());
  }
}

namespace {

class LinuxSelfUpdate : public core::SelfUpdate {
 public:
  LinuxSelfUpdate(std::expected<Settings, std::string> settings, SwapOps ops)
      : settings_(std::move(settings)), ops_(std::move(ops)) {}

  std::expected<std::optional<core::UpdateOffer>, std::string> check() override {
    if (!settings_) return std::unexpected(settings_.error());
    // A copy that cannot install an update (run from the build folder, or the portable
    // edition) asks no server, and so has learnt nothing: the check fails, saying why,
    // rather than passing for "no newer version".
    if (fs::exists(settings_->install_dir / ".portable")) {
      log::debug(kUpdateTarget, "Portable edition: no update check", {{"folder", settings_->install_dir.string()}});
      return std::unexpected(std::string(
          "Update check failed: the portable edition is updated by hand from the download page, so no update server "
          "was asked"));
    }
    if (!is_installation(settings_->install_dir, settings_->executable)) {
      log::debug(kUpdateTarget, "Not an installed copy: no update check", {{"folder", settings_->install_dir.string()}});
      return std::unexpected(fmt::format(
          "Update check failed: {} is not an installed copy of Tallywick, so no update server was asked",
          settings_->install_dir.string()));
    }
    if (settings_->package_managed) {
      log::debug(kUpdateTarget, "Package-managed copy: no update check", {{"folder", settings_->install_dir.string()}});
      return std::unexpected(fmt::format("Update check failed: {}; no update server was asked",
                                         package_managed_text(settings_->install_dir)));
    }
    return check_for_update(*settings_);
  }
  std::expected<fs::path, std::string> download(const core::UpdateOffer& offer,
                                                const core::UpdateProgressFn& progress) override {
    if (!settings_) return std::unexpected(settings_.error());
    return download_update(*settings_, offer, progress);
  }
  std::expected<void, std::string> install(const core::UpdateOffer& offer, const fs::path& archive) override {
    if (!settings_) return std::unexpected(settings_.error());
    return install_update(*settings_, offer, archive, ops_);
  }
  void discard(const fs::path& archive) override {
    // The archive sits alone in its own temporary folder.
    if (archive.parent_path().filename().string().starts_with("tallywick-update-")) remove_update_folder(archive.parent_path());
  }
  void started() override {
    if (settings_ && is_installation(settings_->install_dir, settings_->executable))
      remove_update_leftovers(settings_->install_dir);
  }

 private:
  std::expected<Settings, std::string> settings_;
  SwapOps ops_;
};

}  // namespace

std::shared_ptr<core::SelfUpdate> make_self_update(std::expected<Settings, std::string> settings, SwapOps ops) {
  return std::make_shared<LinuxSelfUpdate>(std::move(settings), std::move(ops));
}

std::shared_ptr<core::SelfUpdate> make_self_update(const core::AppConfig& config, const std::optional<fs::path>& exe) {
  if (!exe) return make_self_update(std::unexpected(std::string("The program's own location is unknown")));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(*exe, ec);
  return make_self_update(settings_for(config.updater, config.version, ec ? *exe : resolved));
}

}  // namespace tw::updater
