// Segment clean-up and merging: hallucination-marker removal, whitespace normalisation,
// folding of repeats, same-speaker merging and absorption of tiny orphan segments.
#pragma once

#include "records/library.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::pipeline {

using records::TranscriptSegment;

// Recogniser markers that stand for non-speech, tried in this order.
inline constexpr std::array<std::string_view, 15> HALLUCINATION_MARKERS = {
    "[blank_audio]", "[no audio]",   "[laugh]",         "[laughter]",      "[music]",
    "[applause]",    "[silence]",    "(blank audio)",   "(no audio)",      "(laughter)",
    "(music)",       "(applause)",   "(silence)",       "(upbeat music)",  "(dramatic music)",
};

struct CleanedTranscript {
  std::vector<TranscriptSegment> segments;
  std::string text;
};

// Strips markers and ">>", normalises whitespace, drops empty segments and folds a segment
// that repeats the last kept one into it; also rebuilds the transcript text.
CleanedTranscript clean_transcript_segments(std::vector<TranscriptSegment> segments);

// What the recogniser said as speech: the segments with their markers and ">>" stripped and
// whitespace normalised, the empty ones dropped, and repeats left as they came (the quality
// gates judge a loop by all of its turns, not by the one segment the clean-up folds it into).
std::vector<TranscriptSegment> spoken_segments(std::vector<TranscriptSegment> segments);

// Seconds of the recording the segments cover: the length of the union of their spans.
double covered_secs(const std::vector<TranscriptSegment>& segments);

// Joins runs of neighbouring same-label segments, each merged segment spanning at most
// 120 s. Gives back the list and the number of segments merged away.
std::pair<std::vector<TranscriptSegment>, std::size_t> merge_same_speaker_segments(
    std::vector<TranscriptSegment> segments);

// Folds segments of at most two words and 4 s that interrupt one speaker's run into the
// segment before them. Gives back the list and the number absorbed.
std::pair<std::vector<TranscriptSegment>, std::size_t> absorb_orphan_segments(
    std::vector<TranscriptSegment> segments);

}  // namespace tw::pipeline
