// The diarisation set-up: the embedding model, the segmentation model out of its archive
// and the diarisation tool with its libraries, each checked, staged beside its target and
// put in place only when complete, so a failed run never leaves something the status
// counts as installed.
#include "installers/installers.hpp"

#include "installers/detail/staged_download.hpp"

#include "audio/diarization.hpp"
#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "downloads/archives.hpp"
#include "records/capture.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

namespace tw::installers {

namespace fs = std::filesystem;

namespace detail {

// The whole install is put together here (in "bin", so moving it in is a rename) and moved
// in only when every file is in place.
fs::path cli_stage_path(const fs::path& bin) { return bin / ".installing-sherpa-onnx"; }

}  // namespace detail

namespace {

using namespace detail;

constexpr const char* kDiarEvent = "diar-model-download-progress";

// Release assets in their Linux forms.
constexpr const char* kEmbeddingAsset = "nemo_en_titanet_small.onnx";
constexpr const char* kSegmentationAsset = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
constexpr const char* kSegmentationMember = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
constexpr const char* kCliAsset = "sherpa-onnx-v1.12.36-linux-x64-shared.tar.bz2";

// The most a download may bring when the download sources give no expected size: the
// diarisation files are tens of megabytes.
constexpr uint64_t kDiarizationDownloadCap = 512 * kMiB;
// What their archives may unpack to.
constexpr downloads::UnpackLimits kDiarizationUnpack{.max_bytes = 1024 * kMiB};

constexpr fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kLibraryMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// A shared library in its Linux form, in any letter case: "lib*.so" or "lib*.so.<version>".
bool is_shared_library(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("lib") && (lower.ends_with(".so") || lower.find(".so.") != std::string::npos);
}

// Copies `from` to `to` through a temporary name made afresh (whatever was there, a link
// included, is removed, never written through), with the mode given (never the archive's
// bits), so `to` appears only whole.
std::expected<void, std::string> copy_into_place(const fs::path& from, const fs::path& to, fs::perms mode) {
  const fs::path tmp = to.parent_path() / (".installing-" + to.filename().string());
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    remove_all_quietly(tmp);
    return std::unexpected(std::move(text));
  };
  remove_all_quietly(tmp);
  auto in = files::open_regular_nofollow(from);
  if (!in) return failed(files::own_file_failure_text(in.error()));
  auto out = files::open_own_file(tmp, O_WRONLY | O_CREAT | O_EXCL, static_cast<unsigned>(mode));
  if (!out) return failed(files::own_file_failure_text(out.error()));
  std::vector<char> block(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out->get(), block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(std::error_code(w < 0 ? errno : EIO, std::generic_category()).message());
      done += w;
    }
  }
  if (::fchmod(out->get(), static_cast<mode_t>(mode)) != 0 || ::close(out->release()) != 0)
    return failed(std::error_code(errno, std::generic_category()).message());
  std::error_code ec;
  fs::rename(tmp, to, ec);
  if (ec) return failed(ec.message());
  return {};
}

const DownloadTexts kDiarTexts{"Download request failed: {}", "Download failed: HTTP {}", "Failed to create file: {}",
                               "Failed to write: {}", "Failed to finalize: {}"};

// The release asset `asset` under `tag`, saved as `save_as`, with the digest and size the
// download sources give for it.
Download diarization_asset(const core::AppState& st, std::string_view tag, const char* asset, fs::path save_as) {
  return Download{release_url(st.downloads.diarization_releases, tag, asset),
                  std::move(save_as),
                  st.downloads.digest_for(asset),
                  asset,
                  kDiarizationDownloadCap,
                  st.downloads.size_for(asset)};
}

std::expected<void, std::string> download_diarization_model_file(const net::Client& client, core::Application& app,
                                                                 const Download& d, const std::string& model_id) {
  log::info(kInstallersTarget, "Downloading diarization model", {{"url", d.url}, {"target_path", d.save_as.string()}});
  auto progress = percent_reporter([&](uint64_t downloaded, uint64_t total, uint8_t percent) {
    auto ev = records::serialize_model_download_progress(kDiarEvent, {model_id, downloaded, total, percent});
    (void)app.emit(ev.event, ev.payload);
  });
  auto got = download_file(client, d, kDiarTexts, progress);
  if (!got) return std::unexpected(got.error());
  log::info(kInstallersTarget, "Model download complete", {{"target_path", d.save_as.string()}, {"downloaded", *got}});
  return {};
}

std::expected<void, std::string> containment_failure(const downloads::ContainmentError& e) {
  return std::unexpected(std::string(e.dir ? "Dir validation failed: " : "Path validation failed: ") + e.text);
}

std::expected<void, std::string> install_segmentation(const net::Client& client, core::Application& app,
                                                      const core::AppState& st, const fs::path& diar_dir) {
  const fs::path archive = diar_dir / "segmentation.tar.bz2";
  const Download d = diarization_asset(st, "speaker-segmentation-models", kSegmentationAsset, archive);
  if (auto r = download_diarization_model_file(client, app, d, "diar-segmentation"); !r) return r;
  const fs::path staging = diar_dir / "_segmentation_extract";
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_all_quietly(archive);
    remove_all_quietly(staging);
    return std::unexpected(std::move(text));
  };
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  // The model alone, out of its top folder.
  auto only_model = [](std::string_view name) -> std::optional<std::string> {
    if (name == kSegmentationMember) return std::string("model.onnx");
    return std::nullopt;
  };
  if (auto unpacked =
          downloads::unpack_archive(archive, downloads::ArchiveForm::TarBzip2, kDiarizationUnpack, staging, only_model);
      !unpacked)
    return fail(unpacked.error().unreadable
                    ? fmt::format("Failed to extract segmentation model: {}", text::utf8_lossy(unpacked.error().text))
                    : unpacked.error().text);
  const fs::path model = staging / "model.onnx";
  if (!entry_exists(model)) return fail("Extracted model.onnx not found in archive");
  if (auto tree = downloads::check_unpacked_tree(staging, kDiarizationUnpack); !tree) return fail(tree.error());
  auto inside = downloads::is_inside(model, staging);
  if (!inside) {
    remove_all_quietly(staging);
    return containment_failure(inside.error());
  }
  if (!*inside || !fs::is_regular_file(fs::symlink_status(model, ec)))
    return fail("Extracted file is outside target directory");
  fs::rename(model, diar_dir / "segmentation.onnx", ec);
  if (ec) {
    remove_all_quietly(staging);
    return std::unexpected(fmt::format("Failed to rename model: {}", ec.message()));
  }
  remove_all_quietly(staging);
  remove_all_quietly(archive);
  return {};
}

// ---- the diarisation tool's files ------------------------------------------------------

// One library of the tool: a file copied, or a link recreated with the name it points to.
struct CliLibrary {
  std::string name;
  fs::path source;
  std::optional<std::string> link_to;
};

// The folders the tool's libraries come from: beside the program and, when the program sits
// in a folder of its own inside the archive, the sibling "lib" folder (a release laid out as
// bin/ and lib/).
std::vector<fs::path> library_folders(const fs::path& program, const fs::path& work) {
  std::vector<fs::path> folders{program.parent_path()};
  const fs::path base = fs::absolute(work).lexically_normal();
  const fs::path dir = fs::absolute(program.parent_path()).lexically_normal();
  if (dir != base) {
    const fs::path sibling = (dir.parent_path() / "lib").lexically_normal();
    const auto rel = sibling.lexically_relative(base);
    std::error_code ec;
    if (!rel.empty() && *rel.begin() != ".." && fs::is_directory(fs::symlink_status(sibling, ec))) {
      folders.push_back(sibling);
    }
  }
  return folders;
}

// The libraries in those folders, by name (the first folder wins a name found in both).
// Links inside the archive are kept as links when what they name is installed too;
// otherwise the file they lead to is copied under the link's name. The archive's links
// were checked to stay inside it before this runs; a file they lead to is taken only from
// inside `work` all the same.
std::vector<CliLibrary> cli_libraries(const std::vector<fs::path>& folders, const fs::path& work) {
  std::vector<CliLibrary> files;
  std::vector<std::pair<std::string, fs::path>> links;
  std::set<std::string> names;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_shared_library(name) || names.contains(name)) continue;
      std::error_code st_ec;
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      if (fs::is_regular_file(st)) {
        files.push_back({name, it->path(), std::nullopt});
        names.insert(name);
      } else if (fs::is_symlink(st)) {
        links.emplace_back(name, it->path());
        names.insert(name);
      }
    }
  }
  std::vector<CliLibrary> out = files;
  for (const auto& [name, path] : links) {
    std::error_code ec;
    const std::string named = fs::read_symlink(path, ec).filename().string();
    if (!ec && names.contains(named) && named != name) {
      out.push_back({name, path, named});
      continue;
    }
    const fs::path target = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(target, ec)) continue;
    if (auto inside = downloads::is_inside(target, work); !inside || !*inside) continue;
    const std::string final_name = target.filename().string();
    if (final_name != name && names.contains(final_name)) out.push_back({name, path, final_name});
    else out.push_back({name, target, std::nullopt});
  }
  return out;
}

// Copies the program and its libraries into a fresh stage folder; the stage's libraries, or
// a failure that leaves "bin" as it was.
std::expected<std::vector<CliLibrary>, std::string> stage_cli(const fs::path& program, const fs::path& work,
                                                              const fs::path& bin) {
  const fs::path stage = cli_stage_path(bin);
  remove_all_quietly(stage);
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return std::unexpected(fmt::format("Failed to copy CLI libraries: {}", ec.message()));
  const auto libraries = cli_libraries(library_folders(program, work), work);
  for (const auto& lib : libraries) {
    if (lib.link_to) {
      fs::create_symlink(*lib.link_to, stage / lib.name, ec);
      if (ec) return std::unexpected(fmt::format("Failed to copy CLI library {}: {}", lib.name, ec.message()));
      continue;
    }
    if (auto copied = copy_into_place(lib.source, stage / lib.name, kLibraryMode); !copied) {
      return std::unexpected(fmt::format("Failed to copy CLI library {}: {}", lib.name, copied.error()));
    }
  }
  const std::string exe = program.filename().string();
  if (auto copied = copy_into_place(program, stage / exe, kProgramMode); !copied) {
    return std::unexpected(fmt::format("Failed to copy CLI exe: {}", copied.error()));
  }
  return libraries;
}

// Moves the staged files into "bin": first a check that nothing is in the way of any of
// them, then the libraries, and the program last, since the tool counts as installed once
// its program is there.
std::expected<void, std::string> move_in_staged(const std::vector<CliLibrary>& libraries, const fs::path& bin,
                                                const std::string& exe) {
  const fs::path stage = cli_stage_path(bin);
  auto in_the_way = [&](const std::string& name) {
    std::error_code ec;
    const auto st = fs::symlink_status(bin / name, ec);
    return !ec && fs::is_directory(st);
  };
  const std::string blocked = std::make_error_code(std::errc::is_a_directory).message();
  for (const auto& lib : libraries) {
    if (in_the_way(lib.name))
      return std::unexpected(fmt::format("Failed to copy CLI library {}: {}", lib.name, blocked));
  }
  if (in_the_way(exe)) return std::unexpected(fmt::format("Failed to copy CLI exe: {}", blocked));
  std::error_code ec;
  for (const auto& lib : libraries) {
    fs::rename(stage / lib.name, bin / lib.name, ec);
    if (ec) return std::unexpected(fmt::format("Failed to copy CLI library {}: {}", lib.name, ec.message()));
  }
  fs::rename(stage / exe, bin / exe, ec);
  if (ec) return std::unexpected(fmt::format("Failed to copy CLI exe: {}", ec.message()));
  return {};
}

std::expected<void, std::string> install_cli(const net::Client& client, core::Application& app,
                                             const core::AppState& st, const fs::path& bin) {
  const std::string exe_name(audio::kDiarizationCliName);
  const fs::path archive = bin / "sherpa-onnx-cli.tar.bz2";
  const Download d = diarization_asset(st, "v1.12.37", kCliAsset, archive);
  if (auto r = download_diarization_model_file(client, app, d, "diar-cli"); !r) return r;
  const fs::path work = bin / "_sherpa_extract";
  auto cleanup = [&] {
    remove_all_quietly(archive);
    remove_all_quietly(work);
    remove_all_quietly(cli_stage_path(bin));
  };
  remove_all_quietly(work);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto unpacked = downloads::unpack_archive(archive, downloads::ArchiveForm::TarBzip2, kDiarizationUnpack, work);
      !unpacked) {
    cleanup();
    return std::unexpected(unpacked.error().unreadable ? fmt::format("Failed to extract CLI archive: {}",
                                                                     text::utf8_lossy(unpacked.error().text))
                                                       : unpacked.error().text);
  }
  if (auto tree = downloads::check_unpacked_tree(work, kDiarizationUnpack); !tree) {
    cleanup();
    return std::unexpected(tree.error());
  }
  const auto found = downloads::find_file_recursive(work, exe_name);
  if (!found) {
    cleanup();
    return std::unexpected(fmt::format("Could not find {} in the downloaded archive", exe_name));
  }
  auto inside = downloads::is_inside(*found, work);
  if (!inside) return containment_failure(inside.error());
  if (!*inside) {
    cleanup();
    return std::unexpected(std::string("Extracted CLI file is outside target directory"));
  }
  auto staged = stage_cli(*found, work, bin);
  if (!staged) {
    cleanup();
    return std::unexpected(staged.error());
  }
  if (auto moved = move_in_staged(*staged, bin, exe_name); !moved) {
    cleanup();
    return std::unexpected(moved.error());
  }
  cleanup();
  log::info(kInstallersTarget, "sherpa-onnx CLI installed", {{"cli_exe", (bin / exe_name).string()}});
  return {};
}

std::expected<void, std::string> set_up_diarization_files(core::Application& app, const core::AppState& st) {
  const fs::path diar_dir = st.models_dir / "diarization";
  std::error_code ec;
  fs::create_directories(diar_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto client = downloads::download_client(st, std::nullopt, std::chrono::milliseconds(0));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));
  if (!entry_exists(diar_dir / "embedding.onnx")) {
    const Download d =
        diarization_asset(st, "speaker-recongition-models", kEmbeddingAsset, diar_dir / "embedding.onnx");
    if (auto r = download_diarization_model_file(*client, app, d, "diar-embedding"); !r) return r;
  }
  if (!entry_exists(diar_dir / "segmentation.onnx")) {
    if (auto r = install_segmentation(*client, app, st, diar_dir); !r) return r;
  }
  fs::create_directories(st.bin_dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!entry_exists(st.bin_dir / std::string(audio::kDiarizationCliName))) {
    if (auto r = install_cli(*client, app, st, st.bin_dir); !r) return r;
  }
  log::info(kInstallersTarget, "Diarization models and CLI downloaded successfully");
  return {};
}

}  // namespace

std::vector<records::ModelInfo> diarization_status(const core::AppState& st) {
  return {
      {"segmentation", "Pyannote Segmentation 3.0", 6, audio::is_segmentation_model_installed(st.models_dir)},
      {"embedding", "NeMo TitaNet Small", 24, audio::is_embedding_model_installed(st.models_dir)},
      {"cli", "Sherpa-ONNX Diarization CLI", 8, audio::is_diarization_cli_installed(st.bin_dir)},
  };
}

std::expected<void, std::string> set_up_diarization(core::Application& app, const core::AppState& st) {
  // Two set-ups at once would share the same temporary, archive and working files.
  auto claim = downloads::InFlightClaim::claim("diarization:" + st.data_dir.string());
  if (!claim) return std::unexpected(std::string("Diarization model setup is already running"));
  return core::run_blocking(app, [&] { return set_up_diarization_files(app, st); });
}

}  // namespace tw::installers
