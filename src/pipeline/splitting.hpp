// Cutting transcript segments at speaker changes: inside long dual-source segments from
// the channel levels, and at the boundaries of a diarisation of the mixed audio.
#pragma once

#include "audio/diarization.hpp"
#include "records/library.hpp"
#include "transcription/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::pipeline {

using records::TranscriptSegment;
using audio::SpeakerTurn;
using transcription::TimedSegment;

// A labelled time span: one cut point handed to the token split, in time order.
struct SpeakerSpan {
  double start = 0.0;
  double end = 0.0;
  std::string label;
};

// Splits segments of 8 s or more where the side (by the channel levels in 2 s windows)
// changes inside them.
std::vector<TranscriptSegment> split_dual_source_segments(std::vector<TranscriptSegment> segments,
                                                          const std::vector<TimedSegment>& timed,
                                                          std::span<const int16_t> mic,
                                                          std::span<const int16_t> loopback);

// The same split over the per-source files, each read once in blocks, so memory does not
// grow with the recording; an error text when a file cannot be read.
std::expected<std::vector<TranscriptSegment>, std::string> split_dual_source_segments_from_files(
    std::vector<TranscriptSegment> segments, const std::vector<TimedSegment>& timed,
    const std::filesystem::path& mic_path, const std::filesystem::path& loopback_path);

// Each segment's (start, end) in seconds, in order.
std::vector<std::pair<double, double>> segment_times(const std::vector<TranscriptSegment>& segments);

// The channel levels in 2 s windows of each long segment, read from the per-source files:
// the first half of the split above. It needs only the segments' times, so it can be
// measured while something else changes their labels.
struct DualSourceWindows {
  struct Sums {
    std::size_t a = 0, end = 0;
    double mic_sq = 0.0, lb_sq = 0.0;
  };
  std::vector<std::vector<Sums>> of_segment;  // by segment index
  std::size_t mic_size = 0, lb_size = 0;      // samples in each file
};
std::expected<DualSourceWindows, std::string> measure_dual_source_windows(
    const std::vector<std::pair<double, double>>& times, const std::filesystem::path& mic_path,
    const std::filesystem::path& loopback_path);
// The second half: the split by windows measured over these same segments' times.
std::vector<TranscriptSegment> split_dual_source_segments_by_windows(std::vector<TranscriptSegment> segments,
                                                                     const std::vector<TimedSegment>& timed,
                                                                     const DualSourceWindows& windows);

// Splits and labels every segment by the diarisation turns that overlap it.
std::vector<TranscriptSegment> split_segments_by_diarization(std::vector<TranscriptSegment> segments,
                                                             const std::vector<TimedSegment>& timed,
                                                             const std::vector<SpeakerTurn>& turns);

// Cuts one segment at the spans by its word timings; none when the timings are missing
// or do not read as the segment's text.
std::optional<std::vector<TranscriptSegment>> split_segment_by_tokens(const TranscriptSegment& segment,
                                                                      const TimedSegment* timed,
                                                                      const std::vector<SpeakerSpan>& spans);

// The turns overlapping the segment by more than 0.01 s, clipped to it, in turn order.
std::vector<SpeakerSpan> overlapping_turns(const std::vector<SpeakerTurn>& turns, const TranscriptSegment& segment);

// Words joined with single spaces, then lowercased.
std::string normalize_for_token_match(std::string_view text);

}  // namespace tw::pipeline
