// The speech-recognition and local language-model commands: catalogues, accepted ids and
// downloads through fetch_model_file.
#include "commands/commands.hpp"
#include "commands/detail/handler.hpp"
#include "commands/downloads.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "records/capture.hpp"
#include "summary/local_llm.hpp"
#include "transcription/models.hpp"

#include <fmt/format.h>

#include <array>

namespace tw::commands {

namespace {

namespace fs = std::filesystem;
using records::LocalLlmModel;
using records::WhisperModel;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

struct WhisperId {
  std::string_view text;
  WhisperModel model;
};
// Compared exactly, case included.
constexpr std::array<WhisperId, 11> kWhisperIds{{
    {"baseEn", WhisperModel::BaseEn}, {"baseen", WhisperModel::BaseEn}, {"base_en", WhisperModel::BaseEn},
    {"smallEn", WhisperModel::SmallEn}, {"smallen", WhisperModel::SmallEn}, {"small_en", WhisperModel::SmallEn},
    {"small", WhisperModel::Small}, {"medium", WhisperModel::Medium},
    {"largeV3Turbo", WhisperModel::LargeV3Turbo}, {"largev3turbo", WhisperModel::LargeV3Turbo},
    {"large_v3_turbo", WhisperModel::LargeV3Turbo},
}};

struct LlmId {
  std::string_view text;
  LocalLlmModel model;
  std::string_view path;  // below the publisher address
};
constexpr std::array<LlmId, 5> kLlmIds{{
    {"gemma3_1b", LocalLlmModel::Gemma3_1b, "gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q4_K_M.gguf"},
    {"gemma3-1b", LocalLlmModel::Gemma3_1b, "gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q4_K_M.gguf"},
    {"phi4Mini", LocalLlmModel::Phi4Mini, "Phi-4-mini-instruct-GGUF/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf"},
    {"phi4-mini", LocalLlmModel::Phi4Mini, "Phi-4-mini-instruct-GGUF/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf"},
    {"phi4_mini", LocalLlmModel::Phi4Mini, "Phi-4-mini-instruct-GGUF/resolve/main/Phi-4-mini-instruct-Q4_K_M.gguf"},
}};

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
  const auto* id = std::find_if(kWhisperIds.begin(), kWhisperIds.end(), [&](const auto& i) { return i.text == model_id; });
  if (id == kWhisperIds.end()) return std::unexpected(fmt::format("Unknown model: '{}'", model_id));
  const auto& row = transcription::whisper_model_row(id->model);
  const fs::path& models_dir = st.models_dir;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // One download per model file: a second would write the same temporary file.
  auto claim = detail::InFlightClaim::claim((models_dir / row.quantised_file).string());
  if (!claim) return std::unexpected(fmt::format("Model '{}' is already downloading", model_id));
  if (path_exists(models_dir / row.quantised_file))
    return std::unexpected(fmt::format("Model '{}' is already downloaded", model_id));
  if (!row.plain_file.empty() && path_exists(models_dir / row.plain_file))
    return std::unexpected(
        fmt::format("Model '{}' is already downloaded (legacy filename '{}')", model_id, row.plain_file));
  ModelDownloadJob job{model_id, std::string(row.quantised_file),
                       fmt::format("{}resolve/main/{}", st.downloads.whisper_model_repository, row.quantised_file),
                       "model-download-progress", true, detail::catalogue_cap(row.size_mb)};
  auto fetched = core::run_blocking(ctx.app(), [&] { return fetch_model_file(ctx.app(), st, job); });
  if (!fetched) return std::unexpected(fetched.error());
  return std::string("null");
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
  const auto* id = std::find_if(kLlmIds.begin(), kLlmIds.end(), [&](const auto& i) { return i.text == model_id; });
  if (id == kLlmIds.end()) return std::unexpected(fmt::format("Unknown LLM model: '{}'", model_id));
  const std::string file(summary::local_model_spec(id->model).file_name);
  const fs::path& models_dir = st.models_dir;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto claim = detail::InFlightClaim::claim((models_dir / file).string());
  if (!claim) return std::unexpected(fmt::format("LLM model '{}' is already downloading", model_id));
  if (path_exists(models_dir / file)) return std::unexpected(fmt::format("LLM model '{}' is already downloaded", model_id));
  ModelDownloadJob job{model_id, file, fmt::format("{}{}", st.downloads.llm_publisher, id->path),
                       "llm-model-download-progress", false,
                       detail::catalogue_cap(summary::local_model_spec(id->model).size_mb)};
  auto fetched = core::run_blocking(ctx.app(), [&] { return fetch_model_file(ctx.app(), st, job); });
  if (!fetched) return std::unexpected(fetched.error());
  return std::string("null");
}

}  // namespace

void register_model_commands(core::CommandRouter& router) {
  router.add("available_models", available_models);
  router.add("download_model", download_model);
  router.add("available_llm_models", available_llm_models);
  router.add("download_llm_model", download_llm_model);
}

}  // namespace tw::commands
