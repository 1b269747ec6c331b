// The result of every transcription back end (local recogniser, speech engine sidecar,
// cloud speech-to-text) and the local recogniser's token timings.
#pragma once

#include <string>
#include <vector>

#include "records/library.hpp"

namespace tw::transcription {

// One token of the local recogniser: text never empty, end_secs > start_secs.
struct TimedToken {
  std::string text;
  double start_secs = 0.0;
  double end_secs = 0.0;

  bool operator==(const TimedToken&) const = default;
};

// The tokens of one segment, with the segment's own start and end.
struct TimedSegment {
  std::vector<TimedToken> tokens;
  double start_secs = 0.0;
  double end_secs = 0.0;

  bool operator==(const TimedSegment&) const = default;
};

struct TranscriptionResult {
  // The whole transcript as one text.
  std::string text;
  // The language code as detected or as requested.
  std::string language;
  // In the order of the audio.
  std::vector<records::TranscriptSegment> segments;
  // The local recogniser puts exactly one entry per segment at the same index; the other
  // back ends leave this empty.
  std::vector<TimedSegment> timed_segments;

  bool operator==(const TranscriptionResult&) const = default;
};

}  // namespace tw::transcription
