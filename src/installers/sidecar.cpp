// The speech-engine sidecar installation: the sidecar program and its models, each
// downloaded as a ZIP archive, read as a ZIP only, checked member by member as it is
// unpacked into a staging folder beside its target, and put in place only when complete,
// with their status.
#include "installers/installers.hpp"

#include "installers/detail/staged_download.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "downloads/archives.hpp"
#include "records/capture.hpp"
#include "records/settings.hpp"
#include "storage/settings_repo.hpp"
#include "transcription/sidecar.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::installers {

namespace {

namespace fs = std::filesystem;
using namespace detail;

constexpr const char* kWhisperxEvent = "whisperx-download-progress";

// Release assets in their Linux forms.
constexpr const char* kSidecarAsset = "whisperx-sidecar-linux-x64.zip";
constexpr const char* kModelsAsset = "whisperx-models-small.zip";

// The most a download may bring when the download sources give no expected size: the
// sidecar and its models are a few gigabytes.
constexpr uint64_t kSidecarDownloadCap = 8192 * kMiB;
// What their archives may unpack to.
constexpr downloads::UnpackLimits kSidecarUnpack{.max_bytes = 16384 * kMiB};

struct Stage {
  std::string name;   // "sidecar", "models"
  std::string label;  // "Downloading speaker engine"
  uint8_t number;
  std::string url;
  fs::path archive;
  fs::path target;  // the folder the archive's contents end up in
  std::optional<std::string> digest;
  std::string asset;
  std::optional<uint64_t> expected_size;
};

// The stage of the sidecar's release asset `asset`, downloaded to `archive` and unpacked into
// `target`.
Stage release_stage(const core::AppState& st, std::string name, std::string label, uint8_t number, const char* asset,
                    fs::path archive, fs::path target) {
  return Stage{std::move(name),
               std::move(label),
               number,
               release_url(st.downloads.sidecar_releases, "whisperx-v1", asset),
               std::move(archive),
               std::move(target),
               st.downloads.digest_for(asset),
               asset,
               st.downloads.size_for(asset)};
}

void emit_whisperx(core::Application& app, const Stage& s, uint64_t downloaded, uint64_t total, uint8_t percent,
                   std::string message) {
  auto ev = records::serialize_whisperx_download_progress(
      kWhisperxEvent, {s.name, s.number, 2, downloaded, total, percent, std::move(message)});
  (void)app.emit(ev.event, ev.payload);
}

// Moves the staged entries into `target` (replacing same-named ones, keeping others), the
// sidecar's program last so it is found only once everything beside it is there.
std::expected<void, std::string> merge_into(const fs::path& staging, const fs::path& target, const std::string& last) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(ec.message());
  std::stable_partition(entries.begin(), entries.end(), [&](const fs::path& p) { return p.filename() != last; });
  for (const auto& e : entries) {
    const fs::path dest = target / e.filename();
    if (fs::is_directory(fs::symlink_status(dest, ec)) && fs::is_directory(fs::symlink_status(e, ec))) {
      if (auto r = merge_into(e, dest, ""); !r) return r;
      continue;
    }
    fs::rename(e, dest, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

std::expected<void, std::string> download_whisperx_component(const net::Client& client, core::Application& app,
                                                             const Stage& s) {
  // The folder that holds the archive and the stage's target.
  std::error_code made;
  fs::create_directories(s.target.parent_path(), made);
  if (made) return std::unexpected(made.message());
  log::info(kInstallersTarget, "Downloading WhisperX component",
            {{"url", s.url}, {"zip_path", s.archive.string()}, {"stage", s.name}});
  emit_whisperx(app, s, 0, 0, 0, fmt::format("{}...", s.label));
  const DownloadTexts texts{
      s.label + " failed: {}", s.label + " failed: HTTP {}. Ensure the release artifacts exist at " + s.url,
      "Failed to create temp file: {}", "Failed to write file: {}", "Failed to finalize download: {}"};
  uint64_t total_seen = 0;
  auto progress = percent_reporter([&](uint64_t downloaded, uint64_t total, uint8_t percent) {
    emit_whisperx(app, s, downloaded, total, percent, fmt::format("{}... {}%", s.label, percent));
  });
  auto got = download_file(client, Download{s.url, s.archive, s.digest, s.asset, kSidecarDownloadCap, s.expected_size},
                           texts, [&](uint64_t downloaded, uint64_t total) {
                             total_seen = total;
                             progress(downloaded, total);
                           });
  if (!got) return std::unexpected(got.error());
  emit_whisperx(app, s, *got, total_seen, 100, fmt::format("Extracting {}...", s.name));

  const fs::path staging = s.target.parent_path() / (s.target.filename().string() + ".staging");
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_all_quietly(s.archive);
    remove_all_quietly(staging);
    return std::unexpected(std::move(text));
  };
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto unpacked = downloads::unpack_archive(s.archive, downloads::ArchiveForm::Zip, kSidecarUnpack, staging);
      !unpacked)
    return fail(unpacked.error().unreadable
                    ? fmt::format("Failed to extract {}: {}", s.name, text::utf8_lossy(unpacked.error().text))
                    : unpacked.error().text);
  if (auto tree = downloads::check_unpacked_tree(staging, kSidecarUnpack); !tree) return fail(tree.error());

  if (s.name == "sidecar") {
    const std::string exe(transcription::kSidecarExeName);
    const fs::path program = staging / exe;
    if (fs::is_regular_file(fs::symlink_status(program, ec))) {
      // Archives made on other systems may not carry the execute bits.
      fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
      if (auto merged = merge_into(staging, s.target, exe); !merged)
        return fail(fmt::format("Failed to install {}: {}", s.name, merged.error()));
    } else {
      // Not a complete sidecar: nothing goes in place, and the final check says so.
      log::warn(kInstallersTarget, "WhisperX sidecar archive has no sidecar program at its top level",
                {{"stage", s.name}});
    }
  } else {
    // The models count as installed as soon as their folder exists: it appears whole.
    fs::rename(staging, s.target, ec);
    if (ec) return fail(fmt::format("Failed to install {}: {}", s.name, ec.message()));
  }
  remove_all_quietly(staging);
  remove_all_quietly(s.archive);
  log::info(kInstallersTarget, "WhisperX component extracted", {{"stage", s.name}, {"target_dir", s.target.string()}});
  emit_whisperx(app, s, *got, total_seen, 100, fmt::format("{} complete", s.label));
  return {};
}

std::expected<void, std::string> install_sidecar_and_models(core::Application& app, const core::AppState& st,
                                                            const std::optional<std::string>& token_arg) {
  std::string given;
  if (token_arg) given = std::string(text::trim(*token_arg));
  if (!given.empty()) {
    // It travels in the sidecar's requests: refused as the settings' save refuses it.
    if (auto problem = records::hf_token_problem(given)) return std::unexpected(*problem);
    // The token alone: re-saving the whole record would write back whatever else was read.
    if (auto saved = storage::save_hf_token(*st.db, given); !saved) return std::unexpected(saved.error().message());
    log::info(kInstallersTarget, "HuggingFace token saved — WhisperX models will download on first use");
  }
  std::optional<std::string> proxy;
  bool token_set = !given.empty();
  if (auto settings = storage::load_settings(*st.db)) {
    proxy = settings->http_proxy;
    if (!token_set && settings->hf_token) token_set = !text::trim(*settings->hf_token).empty();
  }
  const bool sidecar = transcription::locate_whisperx_sidecar(st.data_dir).has_value();
  const bool models = transcription::find_whisperx_models_dir(st.data_dir).has_value();
  if (sidecar && (models || token_set)) return {};

  auto client = downloads::download_client(st, proxy, std::chrono::seconds(30));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));

  const Stage sidecar_stage = release_stage(st, "sidecar", "Downloading speaker engine", 1, kSidecarAsset,
                                            st.bin_dir / "whisperx-sidecar.zip", st.bin_dir / "whisperx-sidecar");
  if (sidecar) {
    emit_whisperx(app, sidecar_stage, 0, 0, 100, "Speaker engine already installed");
  } else if (auto r = download_whisperx_component(*client, app, sidecar_stage); !r) {
    return r;
  }

  const Stage models_stage = release_stage(st, "models", "Downloading speaker models", 2, kModelsAsset,
                                           st.models_dir / "whisperx-models.zip", st.models_dir / "whisperx");
  if (models) {
    emit_whisperx(app, models_stage, 0, 0, 100, "Speaker models already installed");
  } else if (token_set) {
    emit_whisperx(app, models_stage, 0, 0, 100, "HuggingFace token saved — models will download on first use");
  } else if (auto r = download_whisperx_component(*client, app, models_stage); !r) {
    return r;
  }

  const bool sidecar_now = transcription::locate_whisperx_sidecar(st.data_dir).has_value();
  const bool models_now = transcription::find_whisperx_models_dir(st.data_dir).has_value();
  if (!sidecar_now || (!models_now && !token_set))
    return std::unexpected(fmt::format("Installation incomplete: sidecar={}, models={}. Check logs for details.",
                                       sidecar_now, models_now));
  log::info(kInstallersTarget, "WhisperX sidecar + models installed successfully");
  return {};
}

}  // namespace

records::WhisperxStatus whisperx_status(const core::AppState& st) {
  records::WhisperxStatus status;
  status.sidecar_installed = transcription::locate_whisperx_sidecar(st.data_dir).has_value();
  status.models_installed = transcription::find_whisperx_models_dir(st.data_dir).has_value();
  if (auto settings = storage::load_settings(*st.db); settings && settings->hf_token)
    status.hf_token_set = !text::trim(*settings->hf_token).empty();
  status.ready = status.sidecar_installed && (status.models_installed || status.hf_token_set);
  return status;
}

std::expected<void, std::string> install_whisperx(core::Application& app, const core::AppState& st,
                                                  const std::optional<std::string>& hf_token) {
  auto claim = downloads::InFlightClaim::claim("whisperx:" + st.data_dir.string());
  if (!claim) return std::unexpected(std::string("WhisperX installation is already running"));
  return core::run_blocking(app, [&] { return install_sidecar_and_models(app, st, hf_token); });
}

}  // namespace tw::installers
