// Model table, model file search and model fallback of the local recogniser.
#include "transcription/models.hpp"
#include "common/fs.hpp"

#include <array>
#include <system_error>

namespace tw::transcription {
namespace {

constexpr std::array<WhisperModelRow, 5> kModels{{
    {WhisperModel::BaseEn, "ggml-base.en.bin", "", "Base (English)", 141},
    {WhisperModel::SmallEn, "ggml-small.en-q5_1.bin", "ggml-small.en.bin", "Small (English)", 181},
    {WhisperModel::Small, "ggml-small-q5_1.bin", "ggml-small.bin", "Small", 181},
    {WhisperModel::Medium, "ggml-medium-q5_0.bin", "ggml-medium.bin", "Medium", 514},
    {WhisperModel::LargeV3Turbo, "ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo.bin",
     "Large V3 Turbo", 547},
}};

std::optional<std::filesystem::path> find_model_file(const WhisperEngine& engine,
                                                     WhisperModel model) {
  const auto& row = whisper_model_row(model);
  for (std::string_view name : {row.quantised_file, row.plain_file}) {
    if (name.empty()) continue;
    for (const auto* dir : {&engine.models_dir, &engine.bin_dir}) {
      auto candidate = *dir / name;
      if (path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

const WhisperModelRow& whisper_model_row(WhisperModel model) {
  return kModels[static_cast<size_t>(model)];
}

std::optional<WhisperModel> WhisperEngine::loaded_model() const {
  int v = loaded_model_.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return static_cast<WhisperModel>(v);
}

void WhisperEngine::set_loaded_model(WhisperModel model) {
  loaded_model_.store(static_cast<int>(model), std::memory_order_relaxed);
}

std::filesystem::path resolve_model_path(const WhisperEngine& engine, WhisperModel model) {
  if (auto found = find_model_file(engine, model)) return *found;
  return engine.models_dir / whisper_model_row(model).quantised_file;
}

bool is_whisper_model_present(const WhisperEngine& engine, WhisperModel model) {
  return find_model_file(engine, model).has_value();
}

std::optional<WhisperModel> choose_available_whisper_model(const WhisperEngine& engine,
                                                           WhisperModel requested) {
  if (is_whisper_model_present(engine, requested)) return requested;
  for (auto m : {WhisperModel::LargeV3Turbo, WhisperModel::Medium, WhisperModel::Small,
                 WhisperModel::SmallEn, WhisperModel::BaseEn}) {
    if (m != requested && is_whisper_model_present(engine, m)) return m;
  }
  return std::nullopt;
}

std::vector<records::ModelInfo> list_whisper_models(const WhisperEngine& engine,
                                                    std::span<const WhisperModel> models) {
  std::vector<records::ModelInfo> out;
  out.reserve(models.size());
  for (auto m : models) {
    const auto& row = whisper_model_row(m);
    out.push_back(records::ModelInfo{std::string(records::to_string(m)),
                                     std::string(row.display_name), row.size_mb,
                                     is_whisper_model_present(engine, m)});
  }
  return out;
}

}  // namespace tw::transcription
