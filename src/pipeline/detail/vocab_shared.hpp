// What the vocabulary correction's steps share: the prepared terms and their length
// index, the words of a segment with what their cores give, and the window sums.
#pragma once

#include "pipeline/detail/spelling.hpp"
#include "pipeline/vocabulary.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tw::pipeline::detail {

// ---- Characters and edit distances (vocab_terms.cpp) ---------------------------------

std::vector<char32_t> code_points(std::string_view s);

// Levenshtein distance in characters, or any value above `bound` once it is certain the
// distance exceeds it.
std::size_t bounded_levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b, std::size_t bound,
                                std::vector<std::size_t>& row);

// The characters of `cps` as a set of 64 classes (a character's code modulo 64). A class
// present in one text and absent from the other stands for at least one edit between them,
// so the classes that differ bound the edit distance from below.
uint64_t char_classes(const std::vector<char32_t>& cps);

// The number of bits set (without a library call where the build targets no popcnt).
std::size_t bit_count(uint64_t x);

// The edit distance a near miss may have, by the longer side's length in bytes.
std::size_t allowed_distance(std::size_t longest_bytes);

// `s` without the characters in `drop`.
std::string without(std::string_view s, std::string_view drop);

// The parts of a word split at its hyphens.
std::vector<std::string_view> hyphen_parts(std::string_view word);

inline bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
inline bool is_eiy(char c) { return c == 'e' || c == 'i' || c == 'y'; }

// A term prepared for the bit-parallel edit distance (Myers, in Hyyrö's form): for each
// character, the set of the term's positions that hold it. Terms of up to 64 characters.
class BitPattern {
 public:
  explicit BitPattern(const std::vector<char32_t>& term) : size_(term.size()) {
    if (size_ == 0 || size_ > 64) return;
    for (std::size_t i = 0; i < size_; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      if (term[i] < ascii_.size()) {
        ascii_[term[i]] |= bit;
        continue;
      }
      auto it = std::find_if(other_.begin(), other_.end(), [&](const auto& e) { return e.first == term[i]; });
      if (it == other_.end()) {
        other_.emplace_back(term[i], bit);
      } else {
        it->second |= bit;
      }
    }
  }

  bool usable() const { return size_ > 0 && size_ <= 64; }

  // The Levenshtein distance between the term and the concatenation of `parts`.
  std::size_t distance(std::span<const std::vector<char32_t>* const> parts) const {
    const uint64_t last = uint64_t{1} << (size_ - 1);
    uint64_t vp = ~uint64_t{0};
    uint64_t vn = 0;
    std::size_t d = size_;
    for (const auto* part : parts) {
      for (char32_t c : *part) {
        const uint64_t eq = positions(c);
        const uint64_t d0 = (((eq & vp) + vp) ^ vp) | eq | vn;
        uint64_t hp = vn | ~(d0 | vp);
        uint64_t hn = vp & d0;
        if (hp & last) {
          ++d;
        } else if (hn & last) {
          --d;
        }
        hp = (hp << 1) | 1;
        hn <<= 1;
        vp = hn | ~(d0 | hp);
        vn = hp & d0;
      }
    }
    return d;
  }

 private:
  uint64_t positions(char32_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    for (const auto& [cp, bits] : other_) {
      if (cp == c) return bits;
    }
    return 0;
  }

  std::size_t size_;
  std::array<uint64_t, 128> ascii_{};
  std::vector<std::pair<char32_t, uint64_t>> other_;
};

// A polynomial hash of a byte string that runs on from one piece to the next: the hash of
// "ab" is the hash of "a" times the base raised to the length of "b", plus the hash of "b".
struct RunningHash {
  static constexpr uint64_t kBase = 1099511628211u;
  uint64_t value = 0;
  uint64_t scale = 1;  // kBase to the power of the length

  static RunningHash of(std::string_view s) {
    RunningHash h;
    for (unsigned char c : s) {
      h.value = h.value * kBase + c + 1;
      h.scale *= kBase;
    }
    return h;
  }
  void append(const RunningHash& next) {
    value = value * next.scale + next.value;
    scale *= next.scale;
  }
};

struct PreparedTerm {
  VocabTerm term;
  std::string squeezed;              // lower without spaces
  std::vector<char32_t> squeezed_cp;
  std::optional<BitPattern> pattern; // squeezed_cp for the edit distance
  uint64_t classes = 0;              // char_classes(squeezed_cp)
  std::string closed;                // lower without spaces, hyphens and slashes: the term as one word
  std::vector<std::string> words;    // lower, split at white space
  std::string first_part, last_part; // lower, split at white space and hyphens
  std::string raised;                // canonical with its first letter in upper case
  uint64_t squeezed_hash = 0, closed_hash = 0;
  bool all_caps = false;             // an acronym: two letters or more, none lowercase
};

struct TermPlace {
  uint32_t term;
  uint32_t word;
};

// What a word's core gives, worked out once per distinct core of a call: a meeting says
// the same few hundred words over and over.
struct WordForm {
  std::string lower_core;
  std::string closed;  // lower_core without hyphens and slashes
  std::vector<char32_t> lower_cp;
  uint64_t classes = 0;  // char_classes(lower_cp)
  bool common_core = false;    // a common word, or an ordinary word beside the terms
  bool listed_common = false;  // one of the common words themselves (or an inflection)
  bool has_letter = false;
  bool has_joiner = false;     // a hyphen or slash inside
  bool first_upper = false;    // begins with a capital
  bool name_case = false;      // written as a name: one capital, then lowercase letters
  bool capitalised = false;    // begins with a capital and has a lowercase letter ("Jiri", "FigJam")
  bool all_caps = false;       // two letters or more, none lowercase ("SAML", "P95")
  bool has_digit = false;      // a figure or a token with one ("P90", "S4", "10:30")
  bool named_inside = false;   // seen capitalised inside a sentence and not English: a name
  bool said_lowercase = false; // capitalised here, but the transcript says it in lowercase too
  std::optional<bool> spelled;  // asked of the dictionary when first needed
  std::optional<bool> english;  // English as written, the vocabulary aside; when needed
  // Where the word stands in the terms of several parts: as one of their words, or as a word
  // with the same hyphens and one part the same.
  std::vector<TermPlace> places;
  RunningHash hash;              // of lower_core
  bool run_together = false;     // some term run together, as written or with hyphens
};

struct Word {
  std::string_view whole;
  WordEdges edges;
  WordForm* form = nullptr;
  bool sentence_start = false;  // first of its segment or after a full stop, ! or ?
};

// Sums over the words of one window: byte lengths of the candidate (cores joined with
// single spaces) and of its lowercase form without spaces, that form's length in
// characters, its character classes, and whether every word is common.
struct WindowStats {
  std::size_t candidate_size = 0;
  std::size_t squeezed_size = 0;
  std::size_t squeezed_chars = 0;
  uint64_t classes = 0;
  std::size_t closed_size = 0;  // the lowercase cores without hyphens and slashes
  bool all_common = true;
  bool has_joiner = false;
};

// The prepared terms, indexed so that a window meets only the terms it could match: by the
// window's size in words and, for a window of ASCII text, by its length without spaces (a
// case fix needs the term's own length, a near miss a length within the distance allowed).
// Each list keeps the terms' order and holds apart the terms of as many words as the window
// and those of one word fewer, which a window of common words never matches.
struct TermIndex {
  struct Candidates {
    std::vector<uint32_t> same;   // terms of w words
    std::vector<uint32_t> wider;  // terms of w - 1 words
  };

  std::vector<PreparedTerm> terms;
  std::size_t max_window = 1;
  std::vector<std::vector<Candidates>> ascii;  // [w][squeezed byte length]
  std::vector<Candidates> any;                 // [w]: every term a window of w words may meet
  // For a window without a misspelled word, which can only be a term in another case or run
  // apart: the terms by the hash of their letters run together (with and without their own
  // punctuation), and the terms of two words or parts or more, which one misheard English
  // word may take.
  std::unordered_map<uint64_t, std::vector<uint32_t>> run_together;
  std::vector<uint32_t> several_parts;  // the terms of two words or hyphen parts or more
  std::unordered_map<std::string, std::vector<TermPlace>> places;  // their words, where they stand
  std::unordered_set<std::string> closed;  // every term run together
  Candidates none;
  // The lowercase terms by byte length, so that a window is compared only with the terms of
  // its own length.
  std::vector<std::vector<std::string_view>> lowers_by_size;

  const Candidates& for_window(std::size_t w, std::size_t squeezed_bytes, bool indexed) const {
    if (!indexed) return any[w];
    return squeezed_bytes < ascii[w].size() ? ascii[w][squeezed_bytes] : none;
  }

};

// The prepared terms of a call with their index (term preparation, the length index).
TermIndex index_terms(const std::vector<std::string>& raw_terms);

// ---- The words of a segment (vocab_words.cpp) ----------------------------------------

// The forms an inflected word may have come from: the word itself, and without a plural or
// third-person "s"/"es"/"ies", a past "ed"/"d"/"ied" or an "ing" (with a final "e" put back
// or a doubled consonant undone).
std::vector<std::string> inflection_bases(std::string_view w);

// The words of one segment, with what each word's core gives (shared through `forms`).
// A word is a sentence start when it is the segment's first or follows one that ends a
// sentence; a title such as "Mr." or "Dr." ends none.
void read_words(std::string_view text, const TermIndex& index, std::unordered_map<std::string, WordForm>& forms,
                std::vector<Word>& words);

// The sums of every window of up to `max_window` words, at [(w - 1) * n + start].
void window_stats(const std::vector<Word>& words, std::size_t max_window, std::vector<WindowStats>& stats);

// ---- The window match (vocab_match.cpp) ----------------------------------------------

// One segment's words and the buffers a window's test reuses.
struct SegmentScan {
  SegmentScan(const TermIndex& i, const detail::SpellingDictionary& d) : index(i), dictionary(d) {}

  const TermIndex& index;
  const detail::SpellingDictionary& dictionary;
  std::vector<Word> words;
  std::vector<WindowStats> stats;
  std::string squeezed;
  std::vector<char32_t> squeezed_cp;
  std::vector<const std::vector<char32_t>*> window_parts;
  std::vector<std::size_t> row;

  const WindowStats& stat(std::size_t w, std::size_t start) const { return stats[(w - 1) * words.size() + start]; }

  // Whether a word of the window is misspelled or some term run together, which a near miss
  // needs; never without a dictionary.
  bool may_hold_a_misspelling(std::size_t w, std::size_t start) {
    if (!dictionary.loaded()) return false;
    for (std::size_t j = start; j < start + w; ++j) {
      WordForm& f = *words[j].form;
      if (f.run_together) return true;
      if (!f.has_letter) continue;
      if (!f.spelled) f.spelled = dictionary.spelled(words[j].edges.core);
      if (!*f.spelled) return true;
    }
    return false;
  }

};

// A replacement found: the term's index, the wider window or not, and the window.
struct Found {
  uint32_t term;
  bool wider;
  std::size_t start;
  std::size_t size;
  std::size_t distance = 0;  // the window's edit distance to the term (0 for a case fix or a join)
  auto operator<=>(const Found&) const = default;
};

// True when the word is taken for a name: capitalised where a sentence does not make it so,
// or as it was elsewhere in the transcript, and no English word as written ("Jiri",
// "Pipedrive", "Mr Noda"; "Linear" and "Sam" are English).
bool is_name(Word& word, const detail::SpellingDictionary& dictionary);

// Notes every word taken for a name inside a sentence, so that it is one at a sentence's
// start too.
void note_names(std::vector<Word>& words, const detail::SpellingDictionary& dictionary);

// Notes, once every segment has been read, the capitalised words that the transcript also
// says in lowercase: a capital there is only the sentence's.
void note_lowercase_use(std::unordered_map<std::string, WordForm>& forms);

// True when the word may be a name for all its capital says: it opens a sentence or a
// segment, is capitalised, is no English word as written and the transcript never says it
// in lowercase ("Jiri, could you", "Noda will confirm"). Only strong evidence makes such a
// word a term's mishearing.
bool may_be_a_name(Word& word, const detail::SpellingDictionary& dictionary);

// True when the window starts a sentence with a capital that the term, lowercase, would
// take away: the replacement keeps it ("Retention is up" stays).
bool raises_first_letter(const PreparedTerm& p, const std::vector<Word>& words, std::size_t start);

// Every replacement the segment admits, looked for window by window among the terms the
// window could match.
void find_replacements(SegmentScan& scan, std::vector<Found>& found);

}  // namespace tw::pipeline::detail
