// Speaker diarisation through the sherpa-onnx offline diarisation program: WAV header
// repair, the program's command line and output lines, folding of minor speakers and
// renumbering by first appearance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/errors.hpp"

namespace tw::audio {

inline constexpr std::string_view kDiarizationCliName = "sherpa-onnx-offline-speaker-diarization";

// One stretch of speech by one speaker; labels are "speaker_" and a two-digit index in
// the lists run_diarization returns.
struct SpeakerTurn {
  double start_secs = 0.0;
  double end_secs = 0.0;
  std::string speaker;

  bool operator==(const SpeakerTurn&) const = default;
};

// Separates the speakers of a WAV file. `cluster_threshold` is passed to the program as
// given ("0.90", "0.75"). With an expected count of at least one, the program is asked
// for exactly that many clusters and at most that many labels come back; otherwise the
// threshold is used and at most 6 labels come back. May rewrite the file's header.
std::expected<std::vector<SpeakerTurn>, records::AudioError> run_diarization(
    const std::filesystem::path& audio_path, const std::filesystem::path& models_dir,
    const std::filesystem::path& bin_dir, std::string_view cluster_threshold,
    std::optional<uint32_t> expected_speakers);

// Lines "start -- end speaker_NN"; lines of any other form are skipped.
std::vector<SpeakerTurn> parse_diarization_output(std::string_view output);

// Folds labels that speak little (or beyond the `max_speakers` largest) into the major
// label with the nearest turn midpoint, then renumbers. k = 0 or no turns: unchanged.
std::vector<SpeakerTurn> merge_minor_speakers(std::vector<SpeakerTurn> turns, size_t max_speakers);

// Relabels "speaker_00", "speaker_01", … in order of first appearance.
std::vector<SpeakerTurn> renumber_speakers(std::vector<SpeakerTurn> turns);

// A WAV whose RIFF and data sizes are both 0, or whose data size runs past the file's end,
// gets them from the file's length.
std::expected<void, records::IoError> repair_wav_header(const std::filesystem::path& path);

// The program in the bin folder, else on PATH (absolute entries only, never the current
// folder).
std::expected<std::filesystem::path, records::AudioError> find_diarization_cli(
    const std::filesystem::path& bin_dir);

// Building blocks, public for tests.
// Logical processors halved, clamped to 2…4.
unsigned diarization_thread_count(unsigned logical_processors);
// Every argument after the program, in order.
std::vector<std::string> diarization_args(const std::string& segmentation_model,
                                          const std::string& embedding_model,
                                          const std::string& audio,
                                          std::string_view cluster_threshold,
                                          std::optional<uint32_t> fixed_speakers, unsigned threads);
// The fixed cluster count used for an expected speaker count, if any.
std::optional<uint32_t> fixed_speaker_count(std::optional<uint32_t> expected_speakers);

// Presence tests: any kind of entry counts.
bool is_diarization_cli_installed(const std::filesystem::path& bin_dir);
bool is_embedding_model_installed(const std::filesystem::path& models_dir);
bool is_segmentation_model_installed(const std::filesystem::path& models_dir);

// Ids of diarisation children started and not yet waited for.
void register_diarization_pid(uint32_t pid);
void unregister_diarization_pid(uint32_t pid);
std::vector<uint32_t> diarization_pids();

}  // namespace tw::audio
