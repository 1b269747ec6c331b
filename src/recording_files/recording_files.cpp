// A recording's files: names, the per-source files, the marker, free names and removal.
#include "recording_files/recording_files.hpp"

#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/live_results.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "records/json.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>

namespace tw::recording_files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFilesTarget = "tallywick_lib::recording_files";
constexpr std::string_view kPrefix = "meeting_";
constexpr std::string_view kExtension = ".wav";
constexpr std::string_view kMicSuffix = "_mic";
constexpr std::string_view kLbSuffix = "_lb";

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

}  // namespace

std::string file_name_for(std::int64_t unix_ms) { return fmt::format("{}{}{}", kPrefix, unix_ms, kExtension); }

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> start_ms_from_name(std::string_view name) {
  if (name.size() < kPrefix.size() + kExtension.size() || !name.starts_with(kPrefix) || !name.ends_with(kExtension))
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
  if (digits.empty()) return std::nullopt;
  std::string_view body = digits;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t ms = 0;
  std::string_view parse = digits.front() == '+' ? digits.substr(1) : digits;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), ms);
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return std::nullopt;
  return ms;
}

bool is_main_recording_name(std::string_view name) {
  const std::string mic_end = fmt::format("{}{}", kMicSuffix, kExtension);
  const std::string lb_end = fmt::format("{}{}", kLbSuffix, kExtension);
  return name.size() >= kPrefix.size() && name.starts_with(kPrefix) && name.ends_with(kExtension) &&
         !name.ends_with(mic_end) && !name.ends_with(lb_end);
}

SourceFiles source_files(const fs::path& main) {
  const std::string stem = main.has_filename() ? main.stem().string() : std::string();
  const fs::path folder = main.has_parent_path() ? main.parent_path() : fs::path(".");
  return {folder / fmt::format("{}{}{}", stem, kMicSuffix, kExtension),
          folder / fmt::format("{}{}{}", stem, kLbSuffix, kExtension)};
}

fs::path mic_file_of(const fs::path& file) {
  std::string base = file.stem().string();
  while (base.ends_with(kLbSuffix)) base.resize(base.size() - kLbSuffix.size());
  while (base.ends_with(kMicSuffix)) base.resize(base.size() - kMicSuffix.size());
  return file.parent_path() / fmt::format("{}{}{}", base, kMicSuffix, kExtension);
}

fs::path marker_path(const fs::path& main) {
  fs::path marker = main;
  marker += ".autodetect";
  return marker;
}

void write_marker(const fs::path& main, std::string_view app, std::uint32_t pid) {
  const fs::path marker = marker_path(main);
  records::JsonWriter w;
  w.begin_object();
  w.key("appName");
  w.value(app);
  w.key("createdAt");
  w.value(records::format_rfc3339_offset(records::utc_now()));
  w.key("kind");
  w.value("auto-detect-provisional");
  w.key("pid");
  w.value(pid);
  w.end_object();
  std::string error;
  if (auto written = files::write_own_file(marker, w.str()); !written) error = written.error();
  if (!error.empty()) {
    log::warn(kFilesTarget, fmt::format("Failed to write auto-detect provisional marker: {}", error),
              {{"audio_path", path_text(main)}, {"marker_path", path_text(marker)}});
  }
}

void remove_marker(const fs::path& main) {
  const fs::path marker = marker_path(main);
  std::error_code ec;
  if (fs::remove(marker, ec)) {
    log::debug(kFilesTarget, "Deleted auto-detect provisional marker", {{"marker_path", path_text(marker)}});
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kFilesTarget, fmt::format("Failed to delete auto-detect provisional marker: {}", ec.message()),
              {{"marker_path", path_text(marker)}});
  }
}

bool name_taken(const fs::path& main) {
  const SourceFiles sides = source_files(main);
  for (const fs::path& p : {main, sides.mic, sides.lb, marker_path(main)}) {
    if (entry_exists(p)) return true;
  }
  return false;
}

std::expected<fs::path, std::string> free_path(const fs::path& folder, const std::string& file_name) {
  const fs::path first = folder / file_name;
  if (!name_taken(first)) return first;
  const std::string stem = first.stem().string();
  const std::string ext = first.extension().string();
  for (int n = 2; n <= kMaxNameTries; ++n) {
    fs::path candidate = folder / fmt::format("{}-{}{}", stem, n, ext);
    if (!name_taken(candidate)) return candidate;
  }
  return std::unexpected(fmt::format("No free file name for the recording: '{}' and {} numbered names are taken",
                                     first.filename().string(), kMaxNameTries - 1));
}

fs::path free_timed_path(const fs::path& folder, std::int64_t unix_ms) {
  fs::path out = folder / file_name_for(unix_ms);
  while (path_exists(out)) out = folder / file_name_for(++unix_ms);
  return out;
}

bool audio_on_disk(const fs::path& main) {
  const SourceFiles sides = source_files(main);
  std::error_code ec;
  for (const fs::path& p : {main, sides.mic, sides.lb}) {
    if (fs::is_regular_file(p, ec)) return true;
  }
  return false;
}

void remove_side_files(const fs::path& main) {
  const SourceFiles sides = source_files(main);
  for (const fs::path& p : {sides.mic, sides.lb, marker_path(main)}) remove_quietly(p);
}

void remove_recording(const fs::path& main, Removal why) {
  const bool empty = why == Removal::Empty;
  // What was made from it while it was recorded goes with it.
  live_results::forget(main);
  if (path_exists(main)) {
    remove_quietly(main);
    log::debug(kFilesTarget, empty ? "Deleted empty main audio file" : "Deleted provisional audio file",
               {{"audio_path", path_text(main)}});
  }
  const SourceFiles sides = source_files(main);
  for (const fs::path& side : {sides.mic, sides.lb}) {
    if (!path_exists(side)) continue;
    remove_quietly(side);
    log::debug(kFilesTarget, empty ? "Deleted empty channel file" : "Deleted provisional channel file",
               {{"channel_path", path_text(side)}});
  }
  remove_marker(main);
}

}  // namespace tw::recording_files
