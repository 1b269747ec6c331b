// The program's own notices inside a stored transcript ("⚠️ [Transcription missing …]" over
// a part that could not be transcribed, "⚠️ [Low-confidence …]" and its closing around a weak
// one) told apart from what was said, so that recaps, titles and topics are made of speech.
#pragma once

#include "records/library.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tw::summary {

// One run of a transcript text: speech, or a notice of the program.
struct TranscriptPiece {
  enum class Kind { Speech, MissingPart, OtherNotice };
  Kind kind = Kind::Speech;
  // Speech: the words as stored. A missing part: its span as the notice gives it
  // ("5:00–9:00"), empty when the notice gives none. Another notice: the notice itself.
  std::string text;
};

// The text cut into speech and notices, in order. A notice starts with "⚠️ [" and ends at
// its matching "]"; the white space that joined it to the speech is dropped, so no speech
// piece starts or ends with the space of a notice. Speech without notices is one piece.
std::vector<TranscriptPiece> transcript_pieces(std::string_view text);

// What was said, the notices taken out and the speech around each joined by one space.
std::string speech_only(std::string_view text);

// The spans of the parts missing from the text, in order.
std::vector<std::string> missing_spans(std::string_view text);

// The sentence a language model is given in place of a missing part's notice.
std::string missing_part_note(std::string_view span);

}  // namespace tw::summary
