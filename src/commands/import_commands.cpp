// The audio import command: copies a file from anywhere into the audio folder and
// registers it as a captured meeting, answering the new meeting's id.
#include "commands/commands.hpp"

#include "audio/audio_file.hpp"
#include "commands/detail/handler.hpp"
#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "storage/meetings.hpp"
#include "wav/wav.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tw::commands {
namespace {

using detail::storage_failure;

// The rates audio is recorded at lie between these: a header outside them (a WAV claiming
// 1 Hz) is no audio, and its length would be made up (16 KB at 1 Hz is "8,000 s", and its
// conversion a 256 MB file).
constexpr std::uint32_t kLowestRate = 1000;
constexpr std::uint32_t kHighestRate = 768000;

// Why an imported copy is no audio to keep: a WAV with no samples (it would be "processed"
// into nothing), or a rate no audio has.
std::optional<std::string> refusal_of(const std::filesystem::path& copy, const std::string& file_path) {
  if (audio::wav_holds_no_samples(copy)) return fmt::format("The file holds no audio: {}", file_path);
  std::optional<std::uint32_t> rate;
  if (auto layout = wav::read_layout(copy)) rate = layout->sample_rate;
  else if (auto format = audio::audio_file_format(copy)) rate = format->sample_rate;
  if (rate && (*rate < kLowestRate || *rate > kHighestRate))
    return fmt::format("The file is not audio: its header gives a sample rate of {} Hz: {}", *rate, file_path);
  return std::nullopt;
}

core::CommandReply import_audio(core::CommandContext& ctx) {
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("import_audio", {{"file_path", file_path}});
  TW_STATE(st);
  // A copy of any length: on the blocking pool, never on a command worker.
  auto id = core::run_blocking(ctx.app(), [&] { return storage::insert_imported_meeting(*st.db, file_path); });
  if (!id) {
    // Whatever stopped it, an import that ends while the program quits was cut short by
    // the quit, and says so.
    if (common::quit_requested()) return std::unexpected(common::cancelled_by_quit("Import"));
    // Outside home one answer, whatever is there (nothing, a folder, a device, a file that
    // is no audio, a file of the program's own): the page cannot probe the disk through
    // imports. The reason goes to the log.
    auto home = files::home_folder();
    if (id.error().kind == records::StorageError::Kind::Io && (!home || !files::leads_inside(file_path, *home))) {
      log::warn(detail::kCommandsTarget, "Refused an import from outside the home folder",
                {{"error", id.error().message()}});
      return std::unexpected(fmt::format("Storage I/O error: Source cannot be imported (only a readable audio file with room for its copy can): {}",
                                         file_path));
    }
    return storage_failure(id.error());
  }
  // The length as the private copy's decoder gives it (the copy, not the picked path, which
  // may have changed since); a file that tells none keeps an unknown length rather than a
  // made-up one. Counting it may decode the whole file: on the blocking pool too.
  auto stored = storage::get_meeting_detail(*st.db, *id);
  if (!stored) return storage_failure(stored.error());
  const std::filesystem::path copy = stored->audio_path;
  auto checked = core::run_blocking(ctx.app(), [&]() -> std::expected<std::optional<double>, std::string> {
    if (auto refused = refusal_of(copy, file_path)) return std::unexpected(std::move(*refused));
    return audio::audio_file_duration_secs(copy);
  });
  if (!checked) {
    // Refused after all: the copy and its row go again.
    if (auto removed = storage::delete_meeting_row(*st.db, *id); removed) {
      std::error_code ignored;
      std::filesystem::remove(copy, ignored);
    } else {
      log::warn(detail::kCommandsTarget, "Failed to remove the refused import",
                {{"meeting_id", *id}, {"error", removed.error().message()}});
    }
    return storage_failure(records::IoError::custom(records::IoError::Kind::InvalidData, checked.error()));
  }
  if (*checked) {
    if (auto ok = storage::set_meeting_duration(*st.db, *id, **checked); !ok) {
      log::warn(detail::kCommandsTarget, "Failed to store the imported audio's duration",
                {{"meeting_id", *id}, {"error", ok.error().message()}});
    }
  }
  return std::to_string(*id);
}

}  // namespace

void register_import_commands(core::CommandRouter& router) {
  router.add("import_audio", import_audio, core::PathArguments::Taken);
}

}  // namespace tw::commands
