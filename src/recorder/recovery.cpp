// The recovery at start of recordings that no meeting points to: which files of the audio
// folder qualify, the deletion of a warm-up a quit or a crash cut off, the mending of the
// headers a crash left unfinished, and the meeting row of each.
#include "recorder/recorder.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "recorder/detail/targets.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace tw::recorder {

namespace fs = std::filesystem;
using detail::kMeetingsTarget;

namespace {

constexpr std::uint64_t kMinRecoverableBytes = 10'000;
// The length of a recording from its size: the header and the format's bytes per second.
constexpr double kWavHeaderBytes = static_cast<double>(wav::kHeaderBytes);
constexpr double kBytesPerSecond = static_cast<double>(wav::kByteRate);

struct Orphan {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
};

// The size of `path` when it is a recording the program made: a regular file, not reached
// through a link, with one name only.
std::optional<std::uint64_t> own_recording_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The main recordings of the audio folder large enough to recover. Smaller ones are kept
// on disk, named in a WARN unless they are too small to hold a recording at all.
std::vector<Orphan> recoverable_files(const fs::path& audio_dir) {
  std::vector<Orphan> out;
  if (!path_exists(audio_dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(audio_dir, ec);
  if (ec) {
    log::warn(kMeetingsTarget, fmt::format("recover_orphaned_audio: failed to read audio dir: {}",
                                           records::IoError::from_error_code(ec).message()));
    return out;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!records::is_valid_utf8(name)) continue;
    if (!recording_files::is_main_recording_name(name)) continue;
    // Only the program's own recordings: a regular file with no other name. A link (to a
    // WAV anywhere, a device, a FIFO) or a hard link to a file outside the folder is not a
    // recording of this program, and mending its header would write to someone else's file.
    fs::path path = audio_dir / name;
    const auto size = own_recording_size(path);
    if (!size) continue;
    if (*size < kMinRecoverableBytes) {
      if (*size > kMinRecordingBytes)
        log::warn(kMeetingsTarget,
                  fmt::format("recover_orphaned_audio: skipping small audio file ({} bytes < 10 KB threshold) — file "
                              "preserved on disk",
                              *size),
                  {{"audio_path", path.string()}, {"file_size", *size}});
      continue;
    }
    out.push_back(Orphan{std::move(path), std::move(name), *size});
  }
  return out;
}

// A short recording that still carries its marker was a warm-up nobody confirmed: it goes
// with its companions and marker (true). A short one without a marker is the user's.
bool deleted_as_warmup(const Orphan& o, double duration) {
  if (duration >= kMinAutomaticSecs) return false;
  const fs::path marker = recording_files::marker_path(o.path);
  if (path_exists(marker)) {
    log::info(kMeetingsTarget, "recover_orphaned_audio: deleting marked short auto-detect provisional orphan",
              {{"audio_path", o.path.string()},
               {"marker_path", marker.string()},
               {"duration_secs", duration},
               {"file_size", o.size}});
    remove_quietly(o.path);
    recording_files::remove_side_files(o.path);
    return true;
  }
  log::debug(kMeetingsTarget, "recover_orphaned_audio: short unmarked orphan preserved and recovered",
             {{"audio_path", o.path.string()}, {"duration_secs", duration}, {"file_size", o.size}});
  return false;
}

void repair_header(const fs::path& file) {
  if (auto repaired = wav::repair_header_sizes(file); !repaired) {
    log::warn(kMeetingsTarget, "recover_orphaned_audio: could not repair the WAV header",
              {{"audio_path", file.string()}, {"error", records::IoError::from_error_code(repaired.error()).message()}});
  } else if (repaired->cause != wav::HeaderRepair::Cause::None) {
    log::info(kMeetingsTarget, "recover_orphaned_audio: repaired the WAV header",
              {{"audio_path", file.string()}, {"data_size", repaired->data_size}});
  }
}

// A recording cut off by a crash still has zero sizes in its header (or, after a full disk
// in an older version, sizes past its end): other players only read it mended. The
// per-source files were cut off at the same moment: speaker assignment reads them too.
void repair_headers(const fs::path& main) {
  repair_header(main);
  const recording_files::SourceFiles sides = recording_files::source_files(main);
  for (const fs::path& companion : {sides.mic, sides.lb}) {
    if (own_recording_size(companion)) repair_header(companion);
  }
}

// The meeting row of one orphan; false when it could not be written.
bool register_orphan(storage::Database& db, const Orphan& o, double duration) {
  const std::string path_text = o.path.string();
  auto id = storage::insert_recovered_meeting(db, path_text, recording_files::start_ms_from_name(o.name), duration);
  if (!id) {
    log::error(kMeetingsTarget, fmt::format("Failed to create meeting record for orphan: {}", id.error().sqlite.text),
               {{"audio_path", path_text}});
    return false;
  }
  const fs::path marker = recording_files::marker_path(o.path);
  if (path_exists(marker)) remove_quietly(marker);
  log::info(kMeetingsTarget, "Recovered orphaned audio file as meeting",
            {{"meeting_id", *id}, {"audio_path", path_text}, {"duration_secs", duration}});
  return true;
}

}  // namespace

std::uint32_t recover_orphaned_audio(storage::Database& db) {
  const std::vector<Orphan> files = recoverable_files(db.audio_dir());
  if (files.empty()) return 0;
  // The paths that meetings point to, read once: asking the table per recording scans
  // every meeting for every file. A failed read skips every recording, as a failed check
  // would.
  auto referenced = storage::read_audio_references(db);
  if (!referenced) return 0;
  std::uint32_t recovered = 0;
  for (const Orphan& o : files) {
    if (referenced->contains(o.path.string())) continue;
    const double duration = (static_cast<double>(o.size) - kWavHeaderBytes) / kBytesPerSecond;
    if (deleted_as_warmup(o, duration)) continue;
    repair_headers(o.path);
    if (!register_orphan(db, o, duration)) continue;
    referenced->add(o.path.string());
    ++recovered;
  }
  if (recovered > 0) log::info(kMeetingsTarget, "Orphaned audio recovery complete", {{"recovered", recovered}});
  return recovered;
}

}  // namespace tw::recorder
