// Transcript quality scoring: seven checks for typical recogniser failures (silence
// hallucinations, repetition loops, unexpected scripts, subtitle boilerplate, sound
// descriptions, punctuation spam), each subtracting a penalty from a score of 1.
#pragma once

#include "records/library.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tw::quality {

struct QualityReport {
  std::vector<std::string> issues;  // one text per finding, in check order
  double score = 0.0;               // 0.0 to 1.0, higher is better
  bool passed = false;              // score >= 0.5

  bool operator==(const QualityReport&) const = default;
};

struct FillerPhrase {
  std::string_view phrase;
  double weight;
};

// Subtitle credits and sound descriptions that recognisers emit on silence, searched in
// this order in the lowercased text.
extern const std::array<FillerPhrase, 48> TEMPLATE_FILLER_PHRASES;

QualityReport assess_transcript_quality(std::string_view text,
                                        const std::vector<records::TranscriptSegment>& segments,
                                        std::string_view language);

// Trimmed, lowercased, ASCII punctuation deleted, words joined with single spaces.
std::string normalize_for_repetition(std::string_view text);

// Removes every issue beginning with "Phrase loop detected", keeping the others' order.
void drop_phrase_loop_issues(std::vector<std::string>& issues);

}  // namespace tw::quality
