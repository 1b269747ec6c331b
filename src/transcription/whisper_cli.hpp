// The local speech recogniser: whisper-cli run as an idle-priority child process, and
// the reading of its full JSON output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/errors.hpp"
#include "transcription/models.hpp"
#include "transcription/speech_audio.hpp"
#include "transcription/types.hpp"

namespace tw::transcription {

inline constexpr std::string_view kWhisperCliName = "whisper-cli";

struct WhisperRequest {
  std::filesystem::path audio_path;
  // The recogniser's language code, or "auto"; absent: "en" for baseEn, else "auto".
  std::optional<std::string> language;
  // When present and non-empty only these (start, end) intervals in seconds are
  // transcribed, and the result's times are mapped back to the full recording.
  std::optional<std::vector<std::pair<double, double>>> speech_segments;
  std::optional<std::string> initial_prompt;
  WhisperModel model = WhisperModel::Small;
  // The recogniser's threads; absent: whisper_thread_count of the usable processors.
  std::optional<unsigned> threads;
  // Work done beside the user's (during a recording): the child runs in the idle
  // scheduling class as well as at the idle nice level.
  bool background = false;
  // When set, the recogniser's JSON output is also copied here before it is read.
  std::filesystem::path keep_json;
};

// Runs whisper-cli on the request's audio and returns its transcript. Blocks until the
// child has ended; no time-out. Safe on several threads with different audio files.
std::expected<TranscriptionResult, TranscriptionError> run_whisper_cli(WhisperEngine& engine,
                                                                       WhisperRequest request);

// Reads the recogniser's full JSON output and deletes the file.
std::expected<TranscriptionResult, TranscriptionError> parse_whisper_cli_json(
    const std::filesystem::path& path, std::string_view fallback_language);

// One token object: accepted only with non-empty text and integer offsets to > from.
std::optional<TimedToken> parse_timed_token(const nlohmann::json& token);

// Building blocks of run_whisper_cli, public for tests.
// n logical processors → threads: q = n / 4; q ≥ 3 → min(q, 4), else 2.
unsigned whisper_thread_count(unsigned logical_processors);
// The language passed with "-l".
std::string whisper_language(const std::optional<std::string>& language, WhisperModel model);
// The prompt trimmed of Unicode white space; none when empty.
std::optional<std::string> whisper_prompt(const std::optional<std::string>& initial_prompt);
// Every argument after the program, in order.
std::vector<std::string> whisper_cli_args(const std::filesystem::path& model_path,
                                          const std::filesystem::path& audio_path,
                                          std::string_view language, unsigned threads,
                                          const std::optional<std::string>& prompt);
// The names the recogniser's JSON output may have, in the order they are looked for: the
// audio's path as given with ".json" appended (what whisper-cli writes, whatever the
// extension's spelling), then with its extension replaced by "wav.json", then by "json".
std::vector<std::filesystem::path> whisper_json_candidates(const std::filesystem::path& audio_path);

// Ids of the recogniser children started and not yet waited for.
std::vector<uint32_t> whisper_child_pids();
void unregister_whisper_pid(uint32_t pid);

}  // namespace tw::transcription
