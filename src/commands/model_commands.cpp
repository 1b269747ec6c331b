// The speech-recognition and local language-model commands: the catalogues, and the
// downloads the installers make.
#include "commands/commands.hpp"
#include "commands/detail/handler.hpp"

#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "installers/installers.hpp"
#include "records/capture.hpp"
#include "summary/local_llm.hpp"
#include "transcription/models.hpp"

#include <array>

namespace tw::commands {

namespace {

using detail::null_reply;
using records::LocalLlmModel;
using records::WhisperModel;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

core::CommandReply available_models(core::CommandContext& ctx) {
  log::Span span("available_models");
  TW_STATE(st);
  // The lock is held by a local transcription for its whole run: wait off the workers.
  return core::run_blocking(ctx.app(), [&st]() -> core::CommandReply {
    auto engine = st.transcription_engine.lock();
    if (engine.was_poisoned()) return std::unexpected(std::string(kPoisoned));
    const transcription::WhisperEngine folders(st.models_dir, st.bin_dir);
    const transcription::WhisperEngine& e = *engine ? **engine : folders;
    constexpr std::array models{WhisperModel::SmallEn, WhisperModel::Small, WhisperModel::Medium,
                                WhisperModel::LargeV3Turbo};
    return records::to_json_string(transcription::list_whisper_models(e, models));
  });
}

core::CommandReply download_model(core::CommandContext& ctx) {
  TW_ARG(model_id, ctx.args().required<std::string>("modelId"));
  log::Span span("download_model", {{"model_id", model_id}});
  TW_STATE(st);
  if (auto done = installers::download_speech_model(ctx.app(), st, model_id); !done)
    return std::unexpected(done.error());
  return null_reply();
}

core::CommandReply available_llm_models(core::CommandContext& ctx) {
  log::Span span("available_llm_models");
  TW_STATE(st);
  return records::to_json_string(
      summary::list_local_models(st.models_dir, {LocalLlmModel::Gemma3_1b, LocalLlmModel::Phi4Mini}));
}

core::CommandReply download_llm_model(core::CommandContext& ctx) {
  TW_ARG(model_id, ctx.args().required<std::string>("modelId"));
  log::Span span("download_llm_model", {{"model_id", model_id}});
  TW_STATE(st);
  if (auto done = installers::download_local_llm_model(ctx.app(), st, model_id); !done)
    return std::unexpected(done.error());
  return null_reply();
}

}  // namespace

void register_model_commands(core::CommandRouter& router) {
  router.add("available_models", available_models);
  router.add("download_model", download_model);
  router.add("available_llm_models", available_llm_models);
  router.add("download_llm_model", download_llm_model);
}

}  // namespace tw::commands
