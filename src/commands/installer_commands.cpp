// The diarisation set-up and the speech-engine sidecar installation: archives downloaded
// through the download engine, checked member by member, unpacked into a staging folder
// beside their target and put in place only when complete, so a failed run never leaves
// something the status commands would count as installed.
#include "commands/archives.hpp"
#include "commands/commands.hpp"
#include "commands/detail/handler.hpp"
#include "commands/downloads.hpp"

#include "audio/diarization.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "records/capture.hpp"
#include "storage/settings_repo.hpp"
#include "summary/local_llm.hpp"
#include "transcription/sidecar.hpp"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace tw::commands {

namespace {

namespace fs = std::filesystem;
using detail::TransferStage;

constexpr const char* kInstallerCommandsTarget = "tallywick_lib::commands::installers";
constexpr const char* kDiarEvent = "diar-model-download-progress";
constexpr const char* kWhisperxEvent = "whisperx-download-progress";

// Release assets in their Linux forms.
constexpr const char* kEmbeddingAsset = "nemo_en_titanet_small.onnx";
constexpr const char* kSegmentationAsset = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
constexpr const char* kSegmentationMember = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
constexpr const char* kCliAsset = "sherpa-onnx-v1.12.36-linux-x64-shared.tar.bz2";
constexpr const char* kSidecarAsset = "whisperx-sidecar-linux-x64.zip";
constexpr const char* kModelsAsset = "whisperx-models-small.zip";

constexpr uint64_t kMiB = 1024 * 1024;
// The most a download may bring when the download sources give no expected size: the
// diarisation files are tens of megabytes, the sidecar and its models a few gigabytes.
constexpr uint64_t kDiarizationDownloadCap = 512 * kMiB;
constexpr uint64_t kSidecarDownloadCap = 8192 * kMiB;
// What their archives may unpack to.
constexpr detail::UnpackLimits kDiarizationUnpack{.max_bytes = 1024 * kMiB};
constexpr detail::UnpackLimits kSidecarUnpack{.max_bytes = 16384 * kMiB};

constexpr fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kLibraryMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// The temporary name of a download: its last extension replaced by "part".
fs::path part_path(fs::path p) { return p.replace_extension(".part"); }

std::string utf8_lossy(const std::string& bytes) { return text::utf8_lossy(bytes); }

// A shared library in its Linux form, in any letter case: "lib*.so" or "lib*.so.<version>".
bool is_shared_library(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("lib") && (lower.ends_with(".so") || lower.find(".so.") != std::string::npos);
}

// Copies `from` to `to` through a temporary name, with the mode given (never the archive's
// bits), so `to` appears only whole.
std::expected<void, std::string> copy_into_place(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code ec;
  const fs::path tmp = to.parent_path() / (".installing-" + to.filename().string());
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    remove_all_quietly(tmp);
    return std::unexpected(ec.message());
  }
  return {};
}

// Texts of one kind of download (they differ between the set-ups).
struct DownloadTexts {
  std::string request;    // "{}" = the error chain
  std::string status;     // "{}" = "404 Not Found"
  std::string create;
  std::string write;
  std::string finalize;
};

struct Download {
  std::string url;
  fs::path save_as;
  std::optional<std::string> digest;
  std::string asset;
  uint64_t max_bytes = 0;                // the cap of its kind...
  std::optional<uint64_t> expected_size;  // ...unless the download sources give its size
};

// Downloads into the temporary file and renames it to `save_as` once complete and checked.
std::expected<uint64_t, std::string> download_file(const net::Client& client, const Download& d,
                                                   const DownloadTexts& texts,
                                                   const std::function<void(uint64_t, uint64_t)>& progress) {
  const fs::path temp = part_path(d.save_as);
  detail::FileTransfer t;
  t.url = d.url;
  t.temp_path = temp;
  t.want_digest = d.digest.has_value();
  t.max_bytes = d.expected_size.value_or(d.max_bytes);
  t.progress = progress;
  auto r = detail::transfer_to_file(client, t);
  if (!r) {
    const auto& f = r.error();
    switch (f.stage) {
      case TransferStage::Request: return std::unexpected(fmt::format(fmt::runtime(texts.request), f.text));
      case TransferStage::Status: return std::unexpected(fmt::format(fmt::runtime(texts.status), f.text));
      case TransferStage::Create:
      case TransferStage::OpenAppend: return std::unexpected(fmt::format(fmt::runtime(texts.create), f.text));
      case TransferStage::Write:
        remove_all_quietly(temp);
        return std::unexpected(fmt::format(fmt::runtime(texts.write), f.text));
      case TransferStage::Body:
      case TransferStage::RangeOffset:
        remove_all_quietly(temp);
        return std::unexpected(fmt::format("Download interrupted: {}", f.text));
      case TransferStage::TooLarge:
      case TransferStage::NoSpace:
      case TransferStage::Abandoned:
        remove_all_quietly(temp);
        return std::unexpected(f.text);
    }
  }
  if (d.expected_size && r->downloaded != *d.expected_size) {
    remove_all_quietly(temp);
    return std::unexpected(
        fmt::format("Download size mismatch: got {} bytes, expected {}", r->downloaded, *d.expected_size));
  }
  if (d.digest && r->sha256 != *d.digest) {
    remove_all_quietly(temp);
    return std::unexpected(fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}", d.asset,
                                       *d.digest, r->sha256));
  }
  std::error_code ec;
  fs::rename(temp, d.save_as, ec);
  if (ec) {
    remove_all_quietly(temp);
    return std::unexpected(fmt::format(fmt::runtime(texts.finalize), ec.message()));
  }
  return r->downloaded;
}

std::function<void(uint64_t, uint64_t)> percent_reporter(std::function<void(uint64_t, uint64_t, uint8_t)> emit) {
  return [emit = std::move(emit), last = uint8_t{0}](uint64_t downloaded, uint64_t total) mutable {
    const uint8_t percent = detail::download_percent(downloaded, total);
    if (percent == last) return;
    last = percent;
    emit(downloaded, total, percent);
  };
}

std::string release_url(const std::string& base, std::string_view tag, std::string_view asset) {
  return fmt::format("{}/releases/download/{}/{}", base, tag, asset);
}

// ---- diarisation ----------------------------------------------------------------------

const DownloadTexts kDiarTexts{"Download request failed: {}", "Download failed: HTTP {}", "Failed to create file: {}",
                               "Failed to write: {}", "Failed to finalize: {}"};

std::expected<void, std::string> download_diarization_model_file(const net::Client& client, core::Application& app,
                                                                 const Download& d, const std::string& model_id) {
  log::info(kInstallerCommandsTarget, "Downloading diarization model", {{"url", d.url}, {"target_path", d.save_as.string()}});
  auto progress = percent_reporter([&](uint64_t downloaded, uint64_t total, uint8_t percent) {
    auto ev = records::serialize_model_download_progress(kDiarEvent, {model_id, downloaded, total, percent});
    (void)app.emit(ev.event, ev.payload);
  });
  auto got = download_file(client, d, kDiarTexts, progress);
  if (!got) return std::unexpected(got.error());
  log::info(kInstallerCommandsTarget, "Model download complete", {{"target_path", d.save_as.string()}, {"downloaded", *got}});
  return {};
}

std::expected<void, std::string> containment_failure(const detail::ContainmentError& e) {
  return std::unexpected(std::string(e.dir ? "Dir validation failed: " : "Path validation failed: ") + e.text);
}

std::expected<void, std::string> install_segmentation(const net::Client& client, core::Application& app,
                                                       const core::AppState& st, const fs::path& diar_dir) {
  const fs::path archive = diar_dir / "segmentation.tar.bz2";
  Download d{release_url(st.downloads.diarization_releases, "speaker-segmentation-models", kSegmentationAsset), archive,
             st.downloads.digest_for(kSegmentationAsset), kSegmentationAsset, kDiarizationDownloadCap,
             st.downloads.size_for(kSegmentationAsset)};
  if (auto r = download_diarization_model_file(client, app, d, "diar-segmentation"); !r) return r;
  const fs::path staging = diar_dir / "_segmentation_extract";
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_all_quietly(archive);
    remove_all_quietly(staging);
    return std::unexpected(std::move(text));
  };
  if (auto checked = detail::check_archive_members(archive, kDiarizationUnpack, diar_dir); !checked)
    return fail(checked.error().unreadable
                    ? fmt::format("Failed to extract segmentation model: {}", utf8_lossy(checked.error().text))
                    : checked.error().text);
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> argv{"tar", "xjf", archive.string(), "-C", staging.string()};
  argv.insert(argv.end(), detail::safe_unpack_options().begin(), detail::safe_unpack_options().end());
  argv.insert(argv.end(), {"--strip-components=1", kSegmentationMember});
  auto tar = detail::run_tar(argv);
  if (!tar) {
    remove_all_quietly(staging);
    return std::unexpected(fmt::format("Failed to extract archive: {}", tar.error()));
  }
  if (!tar->success()) return fail(fmt::format("Failed to extract segmentation model: {}", utf8_lossy(tar->stderr_text)));
  const fs::path model = staging / "model.onnx";
  if (!entry_exists(model)) return fail("Extracted model.onnx not found in archive");
  if (auto tree = detail::check_unpacked_tree(staging, kDiarizationUnpack); !tree) return fail(tree.error());
  auto inside = detail::is_inside(model, staging);
  if (!inside) {
    remove_all_quietly(staging);
    return containment_failure(inside.error());
  }
  if (!*inside || !fs::is_regular_file(fs::symlink_status(model, ec))) return fail("Extracted file is outside target directory");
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

// The whole install is put together here (in "bin", so moving it in is a rename) and moved
// in only when every file is in place.
fs::path cli_stage_path(const fs::path& bin) { return bin / ".installing-sherpa-onnx"; }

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
    if (auto inside = detail::is_inside(target, work); !inside || !*inside) continue;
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
    if (in_the_way(lib.name)) return std::unexpected(fmt::format("Failed to copy CLI library {}: {}", lib.name, blocked));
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

std::expected<void, std::string> install_cli(const net::Client& client, core::Application& app, const core::AppState& st,
                                             const fs::path& bin) {
  const std::string exe_name(audio::kDiarizationCliName);
  const fs::path archive = bin / "sherpa-onnx-cli.tar.bz2";
  Download d{release_url(st.downloads.diarization_releases, "v1.12.37", kCliAsset), archive,
             st.downloads.digest_for(kCliAsset), kCliAsset, kDiarizationDownloadCap, st.downloads.size_for(kCliAsset)};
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
  if (auto checked = detail::check_archive_members(archive, kDiarizationUnpack, bin); !checked) {
    cleanup();
    return std::unexpected(checked.error().unreadable
                               ? fmt::format("Failed to extract CLI archive: {}", utf8_lossy(checked.error().text))
                               : checked.error().text);
  }
  std::vector<std::string> argv{"tar", "xjf", archive.string(), "-C", work.string()};
  argv.insert(argv.end(), detail::safe_unpack_options().begin(), detail::safe_unpack_options().end());
  auto tar = detail::run_tar(argv);
  if (!tar) return std::unexpected(fmt::format("Failed to extract CLI archive: {}", tar.error()));
  if (!tar->success()) {
    cleanup();
    return std::unexpected(fmt::format("Failed to extract CLI archive: {}", utf8_lossy(tar->stderr_text)));
  }
  if (auto tree = detail::check_unpacked_tree(work, kDiarizationUnpack); !tree) {
    cleanup();
    return std::unexpected(tree.error());
  }
  const auto found = detail::find_file_recursive(work, exe_name);
  if (!found) {
    cleanup();
    return std::unexpected(fmt::format("Could not find {} in the downloaded archive", exe_name));
  }
  auto inside = detail::is_inside(*found, work);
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
  log::info(kInstallerCommandsTarget, "sherpa-onnx CLI installed", {{"cli_exe", (bin / exe_name).string()}});
  return {};
}

core::CommandReply diarization_model_status(core::CommandContext& ctx) {
  log::Span span("diarization_model_status");
  TW_STATE(st);
  std::vector<records::ModelInfo> rows{
      {"segmentation", "Pyannote Segmentation 3.0", 6, audio::is_segmentation_model_installed(st.models_dir)},
      {"embedding", "NeMo TitaNet Small", 24, audio::is_embedding_model_installed(st.models_dir)},
      {"cli", "Sherpa-ONNX Diarization CLI", 8, audio::is_diarization_cli_installed(st.bin_dir)},
  };
  return records::to_json_string(rows);
}

std::expected<void, std::string> set_up_diarization(core::Application& app, const core::AppState& st) {
  const fs::path diar_dir = st.models_dir / "diarization";
  std::error_code ec;
  fs::create_directories(diar_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto client = detail::download_client(st, std::nullopt, std::chrono::milliseconds(0));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));
  if (!entry_exists(diar_dir / "embedding.onnx")) {
    Download d{release_url(st.downloads.diarization_releases, "speaker-recongition-models", kEmbeddingAsset),
               diar_dir / "embedding.onnx", st.downloads.digest_for(kEmbeddingAsset), kEmbeddingAsset,
               kDiarizationDownloadCap, st.downloads.size_for(kEmbeddingAsset)};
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
  log::info(kInstallerCommandsTarget, "Diarization models and CLI downloaded successfully");
  return {};
}

core::CommandReply download_diarization_models(core::CommandContext& ctx) {
  log::Span span("download_diarization_models");
  TW_STATE(st);
  // Two set-ups at once would share the same temporary, archive and working files.
  auto claim = detail::InFlightClaim::claim("diarization:" + st.data_dir.string());
  if (!claim) return std::unexpected(std::string("Diarization model setup is already running"));
  auto done = core::run_blocking(ctx.app(), [&] { return set_up_diarization(ctx.app(), st); });
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

// ---- speech-engine sidecar ------------------------------------------------------------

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
  log::info(kInstallerCommandsTarget, "Downloading WhisperX component",
            {{"url", s.url}, {"zip_path", s.archive.string()}, {"stage", s.name}});
  emit_whisperx(app, s, 0, 0, 0, fmt::format("{}...", s.label));
  const DownloadTexts texts{s.label + " failed: {}", s.label + " failed: HTTP {}. Ensure the release artifacts exist at " + s.url,
                            "Failed to create temp file: {}", "Failed to write file: {}",
                            "Failed to finalize download: {}"};
  uint64_t total_seen = 0;
  auto progress = percent_reporter([&](uint64_t downloaded, uint64_t total, uint8_t percent) {
    emit_whisperx(app, s, downloaded, total, percent, fmt::format("{}... {}%", s.label, percent));
  });
  auto got = download_file(client, Download{s.url, s.archive, s.digest, s.asset, kSidecarDownloadCap, s.expected_size}, texts,
                           [&](uint64_t downloaded, uint64_t total) {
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
  if (auto checked = detail::check_archive_members(s.archive, kSidecarUnpack, s.target.parent_path()); !checked)
    return fail(checked.error().unreadable
                    ? fmt::format("Failed to extract {}: {}", s.name, utf8_lossy(checked.error().text))
                    : checked.error().text);
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> argv{"bsdtar", "-xf", s.archive.string(), "-C", staging.string()};
  argv.insert(argv.end(), detail::safe_unpack_options().begin(), detail::safe_unpack_options().end());
  auto tar = detail::run_tar(argv);
  if (!tar) {
    remove_all_quietly(staging);
    return std::unexpected(fmt::format("Failed to extract {}: {}", s.name, tar.error()));
  }
  if (!tar->success()) return fail(fmt::format("Failed to extract {}: {}", s.name, utf8_lossy(tar->stderr_text)));
  if (auto tree = detail::check_unpacked_tree(staging, kSidecarUnpack); !tree) return fail(tree.error());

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
      log::warn(kInstallerCommandsTarget, "WhisperX sidecar archive has no sidecar program at its top level", {{"stage", s.name}});
    }
  } else {
    // The models count as installed as soon as their folder exists: it appears whole.
    fs::rename(staging, s.target, ec);
    if (ec) return fail(fmt::format("Failed to install {}: {}", s.name, ec.message()));
  }
  remove_all_quietly(staging);
  remove_all_quietly(s.archive);
  log::info(kInstallerCommandsTarget, "WhisperX component extracted", {{"stage", s.name}, {"target_dir", s.target.string()}});
  emit_whisperx(app, s, *got, total_seen, 100, fmt::format("{} complete", s.label));
  return {};
}

core::CommandReply check_whisperx_status(core::CommandContext& ctx) {
  log::Span span("check_whisperx_status");
  TW_STATE(st);
  records::WhisperxStatus status;
  status.sidecar_installed = transcription::locate_whisperx_sidecar(st.data_dir).has_value();
  status.models_installed = transcription::find_whisperx_models_dir(st.data_dir).has_value();
  if (auto settings = storage::load_settings(*st.db); settings && settings->hf_token)
    status.hf_token_set = !text::trim(*settings->hf_token).empty();
  status.ready = status.sidecar_installed && (status.models_installed || status.hf_token_set);
  return records::whisperx_status_response(status);
}

std::expected<void, std::string> install_whisperx(core::Application& app, const core::AppState& st,
                                                  const std::optional<std::string>& token_arg) {
  std::string given;
  if (token_arg) given = std::string(text::trim(*token_arg));
  if (!given.empty()) {
    // The token alone: re-saving the whole record would write back whatever else was read.
    if (auto saved = storage::save_hf_token(*st.db, given); !saved) return std::unexpected(saved.error().message());
    log::info(kInstallerCommandsTarget, "HuggingFace token saved — WhisperX models will download on first use");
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

  auto client = detail::download_client(st, proxy, std::chrono::seconds(30));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));

  Stage sidecar_stage{"sidecar", "Downloading speaker engine", 1,
                      release_url(st.downloads.sidecar_releases, "whisperx-v1", kSidecarAsset),
                      st.bin_dir / "whisperx-sidecar.zip", st.bin_dir / "whisperx-sidecar",
                      st.downloads.digest_for(kSidecarAsset), kSidecarAsset, st.downloads.size_for(kSidecarAsset)};
  if (sidecar) {
    emit_whisperx(app, sidecar_stage, 0, 0, 100, "Speaker engine already installed");
  } else {
    std::error_code ec;
    fs::create_directories(st.bin_dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = download_whisperx_component(*client, app, sidecar_stage); !r) return r;
  }

  Stage models_stage{"models", "Downloading speaker models", 2,
                     release_url(st.downloads.sidecar_releases, "whisperx-v1", kModelsAsset),
                     st.models_dir / "whisperx-models.zip", st.models_dir / "whisperx",
                     st.downloads.digest_for(kModelsAsset), kModelsAsset, st.downloads.size_for(kModelsAsset)};
  if (models) {
    emit_whisperx(app, models_stage, 0, 0, 100, "Speaker models already installed");
  } else if (token_set) {
    emit_whisperx(app, models_stage, 0, 0, 100, "HuggingFace token saved — models will download on first use");
  } else {
    std::error_code ec;
    fs::create_directories(st.models_dir, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = download_whisperx_component(*client, app, models_stage); !r) return r;
  }

  const bool sidecar_now = transcription::locate_whisperx_sidecar(st.data_dir).has_value();
  const bool models_now = transcription::find_whisperx_models_dir(st.data_dir).has_value();
  if (!sidecar_now || (!models_now && !token_set))
    return std::unexpected(fmt::format("Installation incomplete: sidecar={}, models={}. Check logs for details.",
                                       sidecar_now, models_now));
  log::info(kInstallerCommandsTarget, "WhisperX sidecar + models installed successfully");
  return {};
}

core::CommandReply download_whisperx(core::CommandContext& ctx) {
  TW_ARG(token, ctx.args().optional<std::string>("hfToken"));
  log::Span span("download_whisperx");  // the token is never a field
  TW_STATE(st);
  auto claim = detail::InFlightClaim::claim("whisperx:" + st.data_dir.string());
  if (!claim) return std::unexpected(std::string("WhisperX installation is already running"));
  auto done = core::run_blocking(ctx.app(), [&] { return install_whisperx(ctx.app(), st, token); });
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace

void remove_download_leftovers(const core::AppState& st) {
  const fs::path diar = st.models_dir / "diarization";
  std::vector<fs::path> leftovers{
      // The diarisation set-up's temporaries, archives and working folders.
      part_path(diar / "embedding.onnx"), part_path(diar / "segmentation.tar.bz2"), diar / "segmentation.tar.bz2",
      diar / "_segmentation_extract", part_path(st.bin_dir / "sherpa-onnx-cli.tar.bz2"),
      st.bin_dir / "sherpa-onnx-cli.tar.bz2", st.bin_dir / "_sherpa_extract", cli_stage_path(st.bin_dir),
      // The sidecar installation's.
      part_path(st.bin_dir / "whisperx-sidecar.zip"), st.bin_dir / "whisperx-sidecar.zip",
      st.bin_dir / "whisperx-sidecar.staging", part_path(st.models_dir / "whisperx-models.zip"),
      st.models_dir / "whisperx-models.zip", st.models_dir / "whisperx.staging"};
  // The local language models download from byte 0 every time.
  for (auto model : {records::LocalLlmModel::Gemma3_1b, records::LocalLlmModel::Phi4Mini})
    leftovers.push_back(st.models_dir / fmt::format("{}.part", summary::local_model_spec(model).file_name));
  for (const auto& p : leftovers) {
    if (!entry_exists(p)) continue;
    std::error_code ec;
    const auto removed = fs::remove_all(p, ec);
    if (ec) {
      log::warn(kInstallerCommandsTarget, "Could not remove what an interrupted download left",
                {{"path", p.string()}, {"error", ec.message()}});
    } else if (removed > 0) {
      log::info(kInstallerCommandsTarget, "Removed what an interrupted download left", {{"path", p.string()}});
    }
  }
}

void register_installer_commands(core::CommandRouter& router) {
  router.add("diarization_model_status", diarization_model_status);
  router.add("download_diarization_models", download_diarization_models);
  router.add("check_whisperx_status", check_whisperx_status);
  router.add("download_whisperx", download_whisperx);
}

}  // namespace tw::commands
