// The speech engine sidecar: finding it and its models, starting one process per
// transcription, and its protocol of one JSON object per line on standard input/output.
#pragma once

#include "platform/process/process.hpp"
#include "records/errors.hpp"
#include "records/settings.hpp"
#include "transcription/types.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::transcription {

inline constexpr std::string_view kSidecarExeName = "whisperx-sidecar";
inline constexpr std::string_view kPythonName = "python3";

// How to start the sidecar: a stand-alone executable, or a Python script run by an interpreter.
struct SidecarLaunch {
  enum class Kind { Executable, Script };
  Kind kind = Kind::Executable;
  std::filesystem::path program;  // the executable, or the interpreter
  std::filesystem::path script;   // the script (Script form only)

  bool operator==(const SidecarLaunch&) const = default;
};

// Where the look-ups look besides the data folder.
struct SidecarSearch {
  // Folder of the running executable; none when its path cannot be obtained.
  std::optional<std::filesystem::path> exe_dir;
  // Root of the source tree, in development builds only.
  std::optional<std::filesystem::path> dev_root;
  // In development builds an interpreter may be found by its bare name on the search path.
  bool allow_bare_python = false;

  // This process: the executable's folder, and the source tree in development builds.
  static SidecarSearch current();
};

// The transcription request.
struct WhisperxRequest {
  uint64_t id = 0;
  std::string audio_path;
  std::optional<std::string> language;
  uint32_t min_speakers = 0;
  uint32_t max_speakers = 0;
  std::string model_size;
  std::string device = "cpu";
  std::optional<std::string> models_dir;
  std::optional<std::string> hf_token;
  std::optional<std::string> initial_prompt;
};

struct SidecarOptions {
  SidecarSearch search = SidecarSearch::current();
  // After the shutdown request the sidecar gets this long to answer and end before it is
  // killed.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(10);
};

// Transcribes and diarises one recording in a sidecar process of its own. Blocks the
// calling thread until the sidecar has ended (no limit on the reply itself).
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_diarize(
    const std::filesystem::path& audio_path, const std::filesystem::path& data_dir, const std::string& model_size,
    const std::optional<std::string>& language, uint32_t min_speakers, uint32_t max_speakers,
    const std::optional<std::string>& hf_token, const std::optional<std::string>& initial_prompt,
    const SidecarOptions& options = {});

// The model size from the settings: "small"/"small.en" by language mode, or an override.
std::string whisperx_model_size(const records::AppSettings& settings);

std::optional<SidecarLaunch> locate_whisperx_sidecar(const std::filesystem::path& data_dir);
std::optional<SidecarLaunch> locate_whisperx_sidecar(const std::filesystem::path& data_dir, const SidecarSearch& search);

std::optional<std::filesystem::path> find_whisperx_models_dir(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> find_whisperx_models_dir(const std::filesystem::path& data_dir,
                                                              const SidecarSearch& search);

// The interpreter of the script form: the source tree's ".venv/bin/python" when it exists,
// else the bare name "python3"; both only in development builds (nothing otherwise).
std::optional<std::filesystem::path> find_python();
std::optional<std::filesystem::path> find_python(const SidecarSearch& search);

// Writes `value` as one compact line and reads one line back as JSON. With a time-out, a
// sidecar that does not answer in time fails the read.
std::expected<nlohmann::json, records::TranscriptionError> send_sidecar_request(
    platform::ChildProcess& sidecar, const nlohmann::json& value,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::chrono::milliseconds stderr_wait = std::chrono::seconds(10));

// The request as its JSON object (keys in ascending byte order; absent members left out).
nlohmann::json build_whisperx_request(const WhisperxRequest& request);
// One reply segment, or nothing when "text", "start_secs" or "end_secs" is missing or mistyped.
std::optional<records::TranscriptSegment> parse_whisperx_segment(const nlohmann::json& segment);

}  // namespace tw::transcription
