// The speech-recognition and local language models by the ids the page sends: each brought
// into the models folder through the download engine, one download per model file.
#include "installers/installers.hpp"

#include "common/fs.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "downloads/downloads.hpp"
#include "records/capture.hpp"
#include "summary/local_llm.hpp"
#include "transcription/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tw::installers {

namespace {

namespace fs = std::filesystem;
using records::LocalLlmModel;
using records::WhisperModel;

struct WhisperId {
  std::string_view text;
  WhisperModel model;
};
// Compared exactly, case included.
constexpr std::array<WhisperId, 11> kWhisperIds{{
    {"baseEn", WhisperModel::BaseEn},
    {"baseen", WhisperModel::BaseEn},
    {"base_en", WhisperModel::BaseEn},
    {"smallEn", WhisperModel::SmallEn},
    {"smallen", WhisperModel::SmallEn},
    {"small_en", WhisperModel::SmallEn},
    {"small", WhisperModel::Small},
    {"medium", WhisperModel::Medium},
    {"largeV3Turbo", WhisperModel::LargeV3Turbo},
    {"largev3turbo", WhisperModel::LargeV3Turbo},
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

}  // namespace

std::expected<void, std::string> download_speech_model(core::Application& app, core::AppState& st,
                                                       const std::string& model_id) {
  const auto* id =
      std::find_if(kWhisperIds.begin(), kWhisperIds.end(), [&](const auto& i) { return i.text == model_id; });
  if (id == kWhisperIds.end()) return std::unexpected(fmt::format("Unknown model: '{}'", model_id));
  const auto& row = transcription::whisper_model_row(id->model);
  const fs::path& models_dir = st.models_dir;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // One download per model file: a second would write the same temporary file.
  auto claim = downloads::InFlightClaim::claim((models_dir / row.quantised_file).string());
  if (!claim) return std::unexpected(fmt::format("Model '{}' is already downloading", model_id));
  if (path_exists(models_dir / row.quantised_file))
    return std::unexpected(fmt::format("Model '{}' is already downloaded", model_id));
  if (!row.plain_file.empty() && path_exists(models_dir / row.plain_file))
    return std::unexpected(
        fmt::format("Model '{}' is already downloaded (legacy filename '{}')", model_id, row.plain_file));
  downloads::ModelDownloadJob job{
      model_id,
      std::string(row.quantised_file),
      fmt::format("{}resolve/main/{}", st.downloads.whisper_model_repository, row.quantised_file),
      "model-download-progress",
      true,
      downloads::catalogue_cap(row.size_mb)};
  return core::run_blocking(app, [&] { return downloads::fetch_model_file(app, st, job); });
}

std::expected<void, std::string> download_local_llm_model(core::Application& app, core::AppState& st,
                                                          const std::string& model_id) {
  const auto* id = std::find_if(kLlmIds.begin(), kLlmIds.end(), [&](const auto& i) { return i.text == model_id; });
  if (id == kLlmIds.end()) return std::unexpected(fmt::format("Unknown LLM model: '{}'", model_id));
  const std::string file(summary::local_model_spec(id->model).file_name);
  const fs::path& models_dir = st.models_dir;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto claim = downloads::InFlightClaim::claim((models_dir / file).string());
  if (!claim) return std::unexpected(fmt::format("LLM model '{}' is already downloading", model_id));
  if (path_exists(models_dir / file))
    return std::unexpected(fmt::format("LLM model '{}' is already downloaded", model_id));
  downloads::ModelDownloadJob job{model_id,
                                  file,
                                  fmt::format("{}{}", st.downloads.llm_publisher, id->path),
                                  "llm-model-download-progress",
                                  false,
                                  downloads::catalogue_cap(summary::local_model_spec(id->model).size_mb)};
  return core::run_blocking(app, [&] { return downloads::fetch_model_file(app, st, job); });
}

}  // namespace tw::installers
