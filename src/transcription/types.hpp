// The result of every transcription back end (local recogniser, speech engine sidecar,
// cloud speech-to-text) and the local recogniser's token timings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// True for a token the recogniser writes for itself and not for speech: its special tokens
// ("[_BEG_]", "[_TT_600]", "[_EOT_]", "[_LANG_en]") or a tag of the "<|endoftext|>" form.
bool is_recogniser_marker(std::string_view token_text);

// The tokens of one segment, with the segment's own start and end.
struct TimedSegment {
  std::vector<TimedToken> tokens;
  double start_secs = 0.0;
  double end_secs = 0.0;

  bool operator==(const TimedSegment&) const = default;
};

// A note on a span of the recording that belongs in the stored text but is no speech: the
// frame of a weak chunk, or the gap a failed chunk left. It travels beside the segments and
// is written into their texts only when the transcript is stored, after the speakers are
// assigned, so the assignment only ever sees the recogniser's words.
struct SpanMarker {
  double start_secs = 0.0;
  double end_secs = 0.0;
  // Goes in front of the first segment of the span (for a gap: of the first one after it).
  std::string opening;
  // Goes after the last segment of the span; empty for a gap, which holds no segment.
  std::string closing;

  bool operator==(const SpanMarker&) const = default;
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
  // In the order of the audio; only the chunked runs set any.
  std::vector<SpanMarker> markers;
  // Seconds of audio the recogniser was given, when the step knows them: the save measures
  // how much of the recording the transcript covers against it.
  std::optional<double> audio_secs;

  bool operator==(const TranscriptionResult&) const = default;
};

}  // namespace tw::transcription
