// The audio import command: copies a file from anywhere into the audio folder and
// registers it as a captured meeting, answering the new meeting's id.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "storage/meetings.hpp"

#include <string>

#include <fmt/format.h>

namespace tw::commands {
namespace {

using detail::storage_failure;

core::CommandReply import_audio(core::CommandContext& ctx) {
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("import_audio", {{"file_path", file_path}});
  TW_STATE(st);
  // A copy of any length and its checks, which may decode the whole file: on the blocking
  // pool, never on a command worker.
  auto id = core::run_blocking(ctx.app(), [&] { return storage::import_audio_file(*st.db, file_path); });
  if (!id) {
    // Whatever stopped it, an import that ends while the program quits was cut short by
    // the quit, and says so.
    if (common::quit_requested()) return std::unexpected(common::cancelled_by_quit("Import"));
    return storage_failure(id.error());
  }
  return std::to_string(*id);
}

}  // namespace

void register_import_commands(core::CommandRouter& router) {
  router.add("import_audio", import_audio, core::PathArguments::Taken);
}

}  // namespace tw::commands
