// The installers of the engines' files that the model and installer commands call: the
// speech and local language models by the page's ids, the diarisation set-up (its models
// and its tool), the speech-engine sidecar with its models, what each has installed, and
// the clean-up at start of what interrupted runs left.
#pragma once

#include "records/capture.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tw::core {
class Application;
struct AppState;
}  // namespace tw::core

namespace tw::installers {

// The operations that download are called on a command worker: their checks run there,
// the download and unpacking on the application's blocking pool, which they wait for. Each
// refuses a second run of the same thing while one is under way. The failure is the text
// the page shows; progress goes out as the page's events.

// Brings the speech model the page calls `model_id` into the models folder (resumably).
std::expected<void, std::string> download_speech_model(core::Application& app, core::AppState& st,
                                                       const std::string& model_id);
// Brings the local language model the page calls `model_id` into the models folder.
std::expected<void, std::string> download_local_llm_model(core::Application& app, core::AppState& st,
                                                          const std::string& model_id);

// The diarisation files' rows: segmentation model, embedding model, tool.
std::vector<records::ModelInfo> diarization_status(const core::AppState& st);
// Installs whatever of the diarisation models and tool is missing.
std::expected<void, std::string> set_up_diarization(core::Application& app, const core::AppState& st);

// Whether the sidecar, its models and a HuggingFace token are there.
records::WhisperxStatus whisperx_status(const core::AppState& st);
// Saves a given token, then installs whatever of the sidecar and its models is missing (the
// models not when a token lets the sidecar fetch them on first use).
std::expected<void, std::string> install_whisperx(core::Application& app, const core::AppState& st,
                                                  const std::optional<std::string>& hf_token);

// Removes, at start, what downloads and installations cut short by an earlier run left in
// the models and tools folders: the temporary files of the downloads that start over each
// time (the local language models, the diarisation files, the sidecar archives), their
// archives and staging folders. A speech model's partial file stays: its download resumes.
void remove_download_leftovers(const core::AppState& state);

}  // namespace tw::installers
