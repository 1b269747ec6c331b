// "You" / "Remote" attribution of transcript segments from the per-source channel files,
// label smoothing and numbering of remote speakers from a loopback diarisation.
#pragma once

#include "audio/diarization.hpp"
#include "records/library.hpp"
#include "wav/wav.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::pipeline {

using records::TranscriptSegment;
using audio::SpeakerTurn;

inline constexpr double kChannelSampleRate = wav::kSampleRate;

// The two per-source files beside a recording's mixed file: "<stem>_mic.wav" and
// "<stem>_lb.wav" in the same folder. None when the path has no file stem.
struct ChannelPaths {
  std::filesystem::path mic;
  std::filesystem::path loopback;
};
std::optional<ChannelPaths> channel_paths(const std::filesystem::path& audio_path);

// The sample index of a time, rounded toward zero and clamped to [0, limit]; NaN and
// negative times give 0, infinite or too large times give `limit`.
std::size_t sample_index(double secs, std::size_t limit);

// Root mean square of samples [begin, min(end, size)); 0 for an empty range.
double range_rms(std::span<const int16_t> samples, std::size_t begin, std::size_t end);

// Labels every segment "You" or "Remote" from the channel files beside `audio_path`, but
// only when every label is still the recogniser's placeholder "speaker_0".
void assign_dual_source_speakers(std::vector<TranscriptSegment>& segments,
                                 const std::filesystem::path& audio_path);

// Labels every segment from the two channels' levels over its time range.
void assign_segment_speaker(std::vector<TranscriptSegment>& segments, std::span<const int16_t> mic,
                            std::span<const int16_t> loopback);

// Turns short label flickers between two segments of the same side into that side's
// label. Gives back the number of labels changed.
// The same labels as assign_segment_speaker over the two files' samples, read in one pass
// over each file in blocks (segments in any order, overlapping or not), so memory does not
// grow with the recording. On a failure no label has changed; `failed_channel` then names
// the file ("mic" or "loopback").
std::expected<void, std::string> assign_segment_speaker_from_files(std::vector<TranscriptSegment>& segments,
                                                                   const std::filesystem::path& mic_path,
                                                                   const std::filesystem::path& loopback_path,
                                                                   std::string* failed_channel = nullptr);

std::size_t smooth_speaker_labels(std::vector<TranscriptSegment>& segments, double flicker_limit_secs);

// Renames "Remote" segments to "Remote N" after the diarisation turn they overlap most.
void label_remote_speakers(std::vector<TranscriptSegment>& segments, const std::vector<SpeakerTurn>& turns);

std::size_t count_you_segments(const std::vector<TranscriptSegment>& segments);
std::size_t count_remote_segments(const std::vector<TranscriptSegment>& segments);

}  // namespace tw::pipeline
