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

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace tw::commands {
namespace {

using detail::storage_failure;

core::CommandReply import_audio(core::CommandContext& ctx) {
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("import_audio", {{"file_path", file_path}});
  TW_STATE(st);
  // A copy of any length: on the blocking pool, never on a command worker.
  auto id = core::run_blocking(ctx.app(), [&] { return storage::insert_imported_meeting(*st.db, file_path); });
  if (!id) {
    // Whatever stopped it, an import that ends while the program quits was cut short by
    // the quit, and says so.
    if (common::quit_requested()) return std::unexpected(fmt::format("Import {}", common::kCancelledByQuit));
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
  // The length as the private copy's header or decoder gives it (the copy, not the picked
  // path, which may have changed since); a file that tells none keeps an unknown length
  // rather than a made-up one.
  auto stored = storage::get_meeting_detail(*st.db, *id);
  if (!stored) return storage_failure(stored.error());
  // A WAV with no samples would be "processed" into nothing: it is refused here, its copy
  // and its row removed again.
  if (audio::wav_holds_no_samples(stored->audio_path)) {
    if (auto removed = storage::delete_meeting_row(*st.db, *id); removed) {
      std::error_code ignored;
      std::filesystem::remove(stored->audio_path, ignored);
    } else {
      log::warn(detail::kCommandsTarget, "Failed to remove the refused import",
                {{"meeting_id", *id}, {"error", removed.error().message()}});
    }
    return storage_failure(records::IoError::custom(records::IoError::Kind::InvalidData,
                                                    fmt::format("The file holds no audio: {}", file_path)));
  }
  if (auto secs = audio::audio_file_duration_secs(stored->audio_path)) {
    if (auto ok = storage::set_meeting_duration(*st.db, *id, *secs); !ok) {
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
