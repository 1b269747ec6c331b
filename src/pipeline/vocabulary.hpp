// Correction of transcript words towards a list of vocabulary terms: case fixes, near
// misses within a small edit distance, and farther misses that share a phonetic key.
#pragma once

#include "records/library.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::pipeline {

using records::TranscriptSegment;

// One prepared term.
struct VocabTerm {
  std::string canonical;  // trimmed term: the replacement text
  std::string lower;      // canonical lowercased
  std::string key;        // phonetic_key(lower)
  std::size_t word_count = 1;
};

// One planned change inside a segment: words [start, end) become `replacement`.
struct VocabReplacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

struct VocabCorrected {
  std::vector<TranscriptSegment> segments;
  std::string text;
};

VocabCorrected apply_vocab_corrections(std::vector<TranscriptSegment> segments,
                                       const std::vector<std::string>& terms);

// A word's surrounding punctuation separated from its core; prefix + core + suffix is the word.
struct WordEdges {
  std::string_view prefix;
  std::string_view core;
  std::string_view suffix;
};
WordEdges trim_word_edges(std::string_view word);

// True when `word` (byte for byte) is one of the built-in common English words.
bool is_common_word(std::string_view word);

// Phonetic code of the ASCII letters of `s` (at most 7 characters).
std::string phonetic_key(std::string_view s);

}  // namespace tw::pipeline
