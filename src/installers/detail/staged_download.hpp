// What the installers share: their log target, the download of one release asset into
// place through the download engine, its progress in whole percents, the release
// addresses and the quiet clean-up of what a failed step left.
#pragma once

#include "common/fs.hpp"
#include "downloads/downloads.hpp"
#include "net/http.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::installers::detail {

inline constexpr const char* kInstallersTarget = "tallywick_lib::commands::installers";

inline constexpr uint64_t kMiB = 1024 * 1024;

// The temporary name of a download: its last extension replaced by "part".
std::filesystem::path part_path(std::filesystem::path p);

// Texts of one kind of download (they differ between the set-ups).
struct DownloadTexts {
  std::string request;  // "{}" = the error chain
  std::string status;   // "{}" = "404 Not Found"
  std::string create;
  std::string write;
  std::string finalize;
};

struct Download {
  std::string url;
  std::filesystem::path save_as;
  std::optional<std::string> digest;
  std::string asset;
  uint64_t max_bytes = 0;                 // the cap of its kind...
  std::optional<uint64_t> expected_size;  // ...unless the download sources give its size
};

// Downloads into the temporary file and renames it to `save_as` once complete and checked.
std::expected<uint64_t, std::string> download_file(const net::Client& client, const Download& d,
                                                   const DownloadTexts& texts,
                                                   const std::function<void(uint64_t, uint64_t)>& progress);

// A progress callback that hands `emit` each new whole percent once.
std::function<void(uint64_t, uint64_t)> percent_reporter(std::function<void(uint64_t, uint64_t, uint8_t)> emit);

// "<base>/releases/download/<tag>/<asset>".
std::string release_url(const std::string& base, std::string_view tag, std::string_view asset);

// The folder the diarisation tool's install is put together in, inside "bin".
std::filesystem::path cli_stage_path(const std::filesystem::path& bin);

}  // namespace tw::installers::detail
