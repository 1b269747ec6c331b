// The diarisation set-up and the speech-engine sidecar installation commands: each asks
// the installers and answers.
#include "commands/commands.hpp"
#include "commands/detail/handler.hpp"

#include "installers/installers.hpp"

namespace tw::commands {

namespace {

using detail::null_reply;

core::CommandReply diarization_model_status(core::CommandContext& ctx) {
  log::Span span("diarization_model_status");
  TW_STATE(st);
  return records::to_json_string(installers::diarization_status(st));
}

core::CommandReply download_diarization_models(core::CommandContext& ctx) {
  log::Span span("download_diarization_models");
  TW_STATE(st);
  if (auto done = installers::set_up_diarization(ctx.app(), st); !done) return std::unexpected(done.error());
  return null_reply();
}

core::CommandReply check_whisperx_status(core::CommandContext& ctx) {
  log::Span span("check_whisperx_status");
  TW_STATE(st);
  return records::whisperx_status_response(installers::whisperx_status(st));
}

core::CommandReply download_whisperx(core::CommandContext& ctx) {
  TW_ARG(token, ctx.args().optional<std::string>("hfToken"));
  log::Span span("download_whisperx");  // the token is never a field
  TW_STATE(st);
  if (auto done = installers::install_whisperx(ctx.app(), st, token); !done) return std::unexpected(done.error());
  return null_reply();
}

}  // namespace

void register_installer_commands(core::CommandRouter& router) {
  router.add("diarization_model_status", diarization_model_status);
  router.add("download_diarization_models", download_diarization_models);
  router.add("check_whisperx_status", check_whisperx_status);
  router.add("download_whisperx", download_whisperx);
}

}  // namespace tw::commands
