// The local speech models: their table, the search for their files, the fallback to
// another downloaded model, and the recogniser's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "records/capture.hpp"
#include "records/enums.hpp"

namespace tw::transcription {

using records::WhisperModel;

struct WhisperModelRow {
  WhisperModel model;
  std::string_view quantised_file;  // tried first
  std::string_view plain_file;      // tried second; empty when there is none
  std::string_view display_name;
  uint32_t size_mb;
};

// The fixed row of a model.
const WhisperModelRow& whisper_model_row(WhisperModel model);

// The local recogniser's state: one per process, kept behind the transcription-engine lock.
struct WhisperEngine {
  WhisperEngine(std::filesystem::path models_dir, std::filesystem::path bin_dir)
      : models_dir(std::move(models_dir)), bin_dir(std::move(bin_dir)) {}
  WhisperEngine(const WhisperEngine& other)
      : models_dir(other.models_dir), bin_dir(other.bin_dir),
        loaded_model_(other.loaded_model_.load(std::memory_order_relaxed)) {}
  WhisperEngine& operator=(const WhisperEngine& other) {
    models_dir = other.models_dir;
    bin_dir = other.bin_dir;
    loaded_model_.store(other.loaded_model_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  std::filesystem::path models_dir;  // the data folder's "models"
  std::filesystem::path bin_dir;     // the data folder's "bin": whisper-cli, and model files

  // The model of the latest run; parallel chunk runs write the same value at once.
  std::optional<WhisperModel> loaded_model() const;
  void set_loaded_model(WhisperModel model);

 private:
  std::atomic<int> loaded_model_{-1};
};

// The first existing model file (models_dir then bin_dir, quantised name then plain
// name), else models_dir / quantised name (which does not exist).
std::filesystem::path resolve_model_path(const WhisperEngine& engine, WhisperModel model);
bool is_whisper_model_present(const WhisperEngine& engine, WhisperModel model);

// The requested model when present, else the first present of largeV3Turbo, medium,
// small, smallEn, baseEn, else none.
std::optional<WhisperModel> choose_available_whisper_model(const WhisperEngine& engine,
                                                           WhisperModel requested);

// One catalogue entry per model, in the order given.
std::vector<records::ModelInfo> list_whisper_models(const WhisperEngine& engine,
                                                    std::span<const WhisperModel> models);

}  // namespace tw::transcription
