// Vocabulary correction: sliding word windows matched against prepared terms by case,
// bounded edit distance and phonetic key, with near misses only where a word is misspelled.
#include "pipeline/vocabulary.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "pipeline/detail/common_words.hpp"
#include "pipeline/detail/spelling.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace tw::pipeline {

namespace {
constexpr std::string_view kVocabularyTarget = "tallywick_lib::pipeline::vocab_correction";

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = text::decode_at(s, pos);
    out.push_back(c.cp);
    pos = c.end;
  }
  return out;
}

// Levenshtein distance in characters, or any value above `bound` once it is certain the
// distance exceeds it.
std::size_t bounded_levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b, std::size_t bound,
                                std::vector<std::size_t>& row) {
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  const std::size_t diff = la > lb ? la - lb : lb - la;
  if (diff > bound) return bound + 1;
  row.resize(lb + 1);
  for (std::size_t j = 0; j <= lb; ++j) row[j] = j;
  for (std::size_t i = 1; i <= la; ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t row_min = row[0];
    for (std::size_t j = 1; j <= lb; ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
      row_min = std::min(row_min, row[j]);
    }
    if (row_min > bound) return bound + 1;
  }
  return row[lb];
}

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

// The characters of `cps` as a set of 64 classes (a character's code modulo 64). A class
// present in one text and absent from the other stands for at least one edit between them,
// so the classes that differ bound the edit distance from below.
uint64_t char_classes(const std::vector<char32_t>& cps) {
  uint64_t set = 0;
  for (char32_t c : cps) set |= uint64_t{1} << (c % 64);
  return set;
}

// The number of bits set (without a library call where the build targets no popcnt).
std::size_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

std::size_t allowed_distance(std::size_t longest_bytes) {
  if (longest_bytes < 6) return 1;
  if (longest_bytes <= 8) return 2;
  return (longest_bytes + 3) / 4;  // a quarter, rounded up
}

// `s` without the characters in `drop`.
std::string without(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// The parts of a word split at its hyphens.
std::vector<std::string_view> hyphen_parts(std::string_view word) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t pos = word.find('-'); pos != std::string_view::npos; pos = word.find('-', from)) {
    parts.push_back(word.substr(from, pos - from));
    from = pos + 1;
  }
  parts.push_back(word.substr(from));
  return parts;
}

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

// True when the cores (or the lowercase cores) of the window's words, joined with single
// spaces, are `target`; builds no string.
bool window_is(const std::vector<Word>& words, std::size_t start, std::size_t w, std::string_view target, bool lower) {
  std::size_t size = w - 1;
  for (std::size_t j = start; j < start + w; ++j) size += lower ? words[j].form->lower_core.size() : words[j].edges.core.size();
  if (size != target.size()) return false;
  std::size_t pos = 0;
  for (std::size_t j = start; j < start + w; ++j) {
    if (j > start) {
      if (pos >= target.size() || target[pos] != ' ') return false;
      ++pos;
    }
    const std::string_view part = lower ? std::string_view(words[j].form->lower_core) : words[j].edges.core;
    if (target.size() - pos < part.size() || target.compare(pos, part.size(), part) != 0) return false;
    pos += part.size();
  }
  return pos == target.size();
}

// True when the window [start, start + w) holds the term already, in any letter case, as k
// consecutive words: the wider window would only swallow a correct word's neighbour.
bool holds_the_term(const std::vector<Word>& words, std::size_t start, std::size_t w, std::size_t k,
                    std::string_view term_lower) {
  for (std::size_t first = start; first + k <= start + w; ++first) {
    if (window_is(words, first, k, term_lower, true)) return true;
  }
  return false;
}

// True when some word of a window of two or more words takes no part in its distance d to
// the term: deleting that whole word is a cheapest way to reach the term, so the
// correction would drop a word that is not part of the misspelling.
bool drops_a_whole_word(const std::vector<Word>& words, std::size_t start, std::size_t w, std::size_t d,
                        const std::vector<char32_t>& term, std::vector<std::size_t>& row) {
  if (w < 2) return false;
  std::vector<char32_t> rest;
  for (std::size_t skip = start; skip < start + w; ++skip) {
    const auto& word = words[skip].form->lower_cp;
    // A token with no letters or digits (a dash) is not a word that could be lost.
    if (word.empty() || word.size() > d) continue;
    rest.clear();
    for (std::size_t j = start; j < start + w; ++j) {
      if (j != skip) rest.insert(rest.end(), words[j].form->lower_cp.begin(), words[j].form->lower_cp.end());
    }
    if (bounded_levenshtein(rest, term, d - word.size(), row) + word.size() <= d) return true;
  }
  return false;
}

// True when the word is the term run together, as "followup" is "follow-up" and
// "hub-spot" "HubSpot": the term misspelled, whatever the dictionary says of the word.
bool is_term_run_together(const Word& word, const PreparedTerm& p) {
  return word.form->closed == p.closed && word.form->lower_core != p.term.lower;
}

// True when the lowercase cores of the window without hyphens and slashes, run together,
// are the term run together: the words differ from the term only by its own punctuation
// ("cross functional", "CI CD"), a join with no letter changed.
bool is_closed_join(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  std::size_t pos = 0;
  const std::string_view target = p.closed;
  for (std::size_t j = start; j < start + w; ++j) {
    const std::string_view part = words[j].form->closed;
    if (target.size() - pos < part.size() || target.compare(pos, part.size(), part) != 0) return false;
    pos += part.size();
  }
  return pos == target.size();
}

// True when some word of the window is misspelled, so that a near miss there mends a
// misheard word instead of rewriting correct speech ("so I" is never "ROI", "Dan" never
// "DAU", "blockers" never "blocker"). The term run together counts as misspelled; a word
// without letters (a number, a time) never does. Without a dictionary no word is known to be
// misspelled, so no near miss is made.
bool has_misspelled_word(std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p,
                         const detail::SpellingDictionary& dictionary) {
  if (!dictionary.loaded()) return false;
  for (std::size_t j = start; j < start + w; ++j) {
    Word& word = words[j];
    if (!word.form->has_letter) continue;
    if (is_term_run_together(word, p)) return true;
    if (!word.form->spelled) word.form->spelled = dictionary.spelled(word.edges.core);
    if (!*word.form->spelled) return true;
  }
  return false;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
bool is_eiy(char c) { return c == 'e' || c == 'i' || c == 'y'; }

// True when the replacement would stand beside a word that the term already ends or starts
// with ("follows up" must not become "follow-up up").
bool doubles_a_word(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  if (start + w < words.size() && !p.last_part.empty() && words[start + w].form->lower_core == p.last_part) return true;
  if (start > 0 && !p.first_part.empty() && words[start - 1].form->lower_core == p.first_part) return true;
  return false;
}

// The parts of a lowercase term split at white space and hyphens.
std::vector<std::string> term_parts(std::string_view lower) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : lower) {
    if (c == ' ' || c == '-' || c == '\t') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

}  // namespace

namespace {

bool is_consonant(char c) { return c >= 'a' && c <= 'z' && !is_vowel(c); }

// The forms an inflected word may have come from: the word itself, and without a plural or
// third-person "s"/"es"/"ies", a past "ed"/"d"/"ied" or an "ing" (with a final "e" put back
// or a doubled consonant undone).
std::vector<std::string> inflection_bases(std::string_view w) {
  std::vector<std::string> out{std::string(w)};
  const std::size_t n = w.size();
  auto add = [&](std::string_view stem, std::string_view tail = {}) {
    std::string b(stem);
    b.append(tail);
    out.push_back(std::move(b));
  };
  auto undouble = [&](std::string_view stem) {
    if (stem.size() >= 2 && stem[stem.size() - 1] == stem[stem.size() - 2] && is_consonant(stem.back()))
      add(stem.substr(0, stem.size() - 1));
  };
  if (n > 4 && w.ends_with("ies")) add(w.substr(0, n - 3), "y");
  if (n > 3 && w.ends_with("es")) add(w.substr(0, n - 2));
  if (n > 2 && w.ends_with('s') && !w.ends_with("ss")) add(w.substr(0, n - 1));
  if (n > 4 && w.ends_with("ied")) add(w.substr(0, n - 3), "y");
  if (n > 3 && w.ends_with("ed")) {
    add(w.substr(0, n - 2));
    add(w.substr(0, n - 1));
    undouble(w.substr(0, n - 2));
  }
  if (n > 4 && w.ends_with("ing")) {
    add(w.substr(0, n - 3));
    add(w.substr(0, n - 3), "e");
    undouble(w.substr(0, n - 3));
  }
  return out;
}

}  // namespace

namespace {

// True when `word` or a form it may be inflected from is one of the common words.
bool is_listed_common_word(std::string_view word) {
  static const std::unordered_set<std::string_view> set(detail::COMMON_WORDS.begin(), detail::COMMON_WORDS.end());
  if (word.empty()) return false;
  for (const auto& base : inflection_bases(word)) {
    if (set.contains(base)) return true;
  }
  return false;
}

}  // namespace

bool is_common_word(std::string_view word) {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> all(detail::COMMON_WORDS.begin(), detail::COMMON_WORDS.end());
    all.insert(detail::ORDINARY_WORDS.begin(), detail::ORDINARY_WORDS.end());
    return all;
  }();
  if (word.empty()) return false;
  for (const auto& base : inflection_bases(word)) {
    if (set.contains(base)) return true;
  }
  return false;
}

WordEdges trim_word_edges(std::string_view word) {
  std::size_t first_alnum = std::string_view::npos;
  for (std::size_t pos = 0; pos < word.size();) {
    const auto c = text::decode_at(word, pos);
    if (text::is_alphanumeric(c.cp)) {
      first_alnum = c.begin;
      break;
    }
    pos = c.end;
  }
  if (first_alnum == std::string_view::npos) return {word, word.substr(word.size()), word.substr(word.size())};

  std::size_t suffix_start = word.size();
  constexpr std::string_view kAscii = "'s";
  constexpr std::string_view kTypographic = "\xE2\x80\x99s";
  if (word.ends_with(kAscii) && first_alnum < word.size() - kAscii.size()) {
    suffix_start = word.size() - kAscii.size();
  } else if (word.ends_with(kTypographic) && first_alnum < word.size() - kTypographic.size()) {
    suffix_start = word.size() - kTypographic.size();
  } else {
    // The run of non-alphanumeric characters at the end; the first alphanumeric
    // character bounds it.
    std::size_t last_alnum_end = first_alnum;
    for (std::size_t pos = first_alnum; pos < word.size();) {
      const auto c = text::decode_at(word, pos);
      if (text::is_alphanumeric(c.cp)) last_alnum_end = c.end;
      pos = c.end;
    }
    suffix_start = last_alnum_end;
  }
  return {word.substr(0, first_alnum), word.substr(first_alnum, suffix_start - first_alnum),
          word.substr(suffix_start)};
}

std::string phonetic_key(std::string_view s) {
  std::string letters;
  letters.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      letters.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 'a' && c <= 'z') {
      letters.push_back(c);
    }
  }
  std::string key;
  if (letters.empty()) return key;
  const std::size_t n = letters.size();
  std::size_t start = 0;
  for (std::string_view pair : {"ae", "ee", "gn", "kn", "pn", "wr"}) {
    if (letters.starts_with(pair)) {
      start = 1;
      break;
    }
  }
  auto at = [&](std::size_t i) -> char { return i < n ? letters[i] : '\0'; };
  std::size_t i = start;
  while (i < n) {
    if (i != start && key.size() >= 6) break;
    const char c = letters[i];
    const char prev = i > 0 ? letters[i - 1] : '\0';
    const char next = at(i + 1);
    std::size_t advance = 1;
    if (i == 0 && is_vowel(c)) {
      key.push_back('A');
    } else {
      switch (c) {
        case 'a': case 'e': case 'i': case 'o': case 'u':
          break;
        case 'b':
          if (!(prev == 'm' && next == 'b')) key.push_back('P');
          break;
        case 'c':
          if (is_eiy(next)) {
            key.push_back('S');
          } else if (next == 'h') {
            key.push_back('X');
            advance = 2;
          } else {
            key.push_back('K');
          }
          break;
        case 'd':
          if (next == 'g' && is_eiy(at(i + 2))) {
            key.push_back('J');
            advance = 2;
          } else {
            key.push_back('T');
          }
          break;
        case 'f':
          key.push_back('F');
          if (next == 'f') advance = 2;
          break;
        case 'g':
          if (is_eiy(next)) {
            key.push_back('J');
          } else if (next == 'h') {
            advance = 2;
            if (i + 2 >= n || is_vowel(at(i + 2))) key.push_back('K');
          } else if (next == 'n') {
            // silent
          } else {
            key.push_back('K');
          }
          break;
        case 'h':
          if (is_vowel(next) && !is_vowel(prev)) key.push_back('H');
          break;
        case 'j':
          key.push_back('J');
          break;
        case 'k':
          if (prev != 'c') key.push_back('K');
          break;
        case 'l': case 'm': case 'n': case 'r':
          key.push_back(static_cast<char>(c - 'a' + 'A'));
          if (next == c) advance = 2;
          break;
        case 'p':
          if (next == 'h') {
            key.push_back('F');
            advance = 2;
          } else {
            key.push_back('P');
            if (next == 'p') advance = 2;
          }
          break;
        case 'q':
          key.push_back('K');
          if (next == 'u') advance = 2;
          break;
        case 's':
          if (next == 'h') {
            key.push_back('X');
            advance = 2;
          } else if (next == 'i' && (at(i + 2) == 'o' || at(i + 2) == 'a')) {
            key.push_back('X');
          } else {
            key.push_back('S');
            if (next == 's') advance = 2;
          }
          break;
        case 't':
          if (next == 'h') {
            key.push_back('0');
            advance = 2;
          } else if (next == 'i' && (at(i + 2) == 'o' || at(i + 2) == 'a')) {
            key.push_back('X');
          } else {
            key.push_back('T');
            if (next == 't') advance = 2;
          }
          break;
        case 'v':
          key.push_back('F');
          break;
        case 'w': case 'y':
          if (is_vowel(next)) key.push_back(static_cast<char>(c - 'a' + 'A'));
          break;
        case 'x':
          key.append("KS");
          break;
        case 'z':
          key.push_back('S');
          if (next == 'z') advance = 2;
          break;
        default:
          break;
      }
    }
    i += advance;
  }
  return key;
}

namespace {

PreparedTerm prepare_term(std::string_view trimmed) {
  PreparedTerm p;
  p.term.canonical = std::string(trimmed);
  p.term.lower = text::to_lower(trimmed);
  p.term.key = phonetic_key(p.term.lower);
  p.term.word_count = std::max<std::size_t>(text::count_words(trimmed), 1);
  p.squeezed = without(p.term.lower, " ");
  p.squeezed_cp = code_points(p.squeezed);
  p.pattern.emplace(p.squeezed_cp);
  p.classes = char_classes(p.squeezed_cp);
  p.closed = without(p.term.lower, " -/");
  p.squeezed_hash = RunningHash::of(p.squeezed).value;
  p.closed_hash = RunningHash::of(p.closed).value;
  p.raised = p.term.canonical;
  if (p.raised[0] >= 'a' && p.raised[0] <= 'z') p.raised[0] = static_cast<char>(p.raised[0] - 'a' + 'A');
  std::size_t letters = 0;
  bool lowercase = false;
  for (char c : p.term.canonical) {
    letters += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? 1 : 0;
    lowercase = lowercase || (c >= 'a' && c <= 'z');
  }
  p.all_caps = letters >= 2 && !lowercase;
  for (auto v : text::split_words(p.term.lower)) p.words.emplace_back(v);
  if (auto parts = term_parts(p.term.lower); !parts.empty()) {
    p.first_part = parts.front();
    p.last_part = parts.back();
  }
  return p;
}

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

// Whether a window of `la` ASCII characters without spaces could be the term `p` in another
// case or a near miss of it.
bool length_can_match(const PreparedTerm& p, std::size_t w, std::size_t la) {
  if (la + (w - 1) == p.term.lower.size()) return true;
  if (p.term.lower.size() < 3) return false;
  const std::size_t lb = p.squeezed.size();
  if (la > 0 && lb > 0 && 2 * std::min(la, lb) < std::max(la, lb)) return false;
  // A window without hyphens or slashes is as long as it is run together.
  if (la == p.closed.size()) return true;
  const std::size_t longest = std::max(la, lb);
  const std::size_t bound = allowed_distance(longest) + (longest >= 5 ? 1 : 0);
  const std::size_t lc = p.squeezed_cp.size();
  return (la > lc ? la - lc : lc - la) <= bound;
}

TermIndex index_terms(const std::vector<std::string>& raw_terms) {
  TermIndex index;
  for (const auto& raw : raw_terms) {
    const auto trimmed = text::trim(raw);
    if (!trimmed.empty()) index.terms.push_back(prepare_term(trimmed));
  }
  if (index.terms.empty()) return index;
  for (const auto& p : index.terms) {
    const std::size_t size = p.term.lower.size();
    if (index.lowers_by_size.size() <= size) index.lowers_by_size.resize(size + 1);
    index.lowers_by_size[size].push_back(p.term.lower);
    index.max_window = std::max(index.max_window, p.term.word_count + 1);
  }
  std::size_t longest_window = 0;
  for (const auto& p : index.terms) longest_window = std::max({longest_window, p.term.lower.size(), 2 * p.squeezed.size()});
  index.ascii.resize(index.max_window + 1);
  index.any.resize(index.max_window + 1);
  for (std::size_t w = 1; w <= index.max_window; ++w) {
    index.ascii[w].resize(longest_window + 1);
  }
  for (uint32_t t = 0; t < index.terms.size(); ++t) {
    const PreparedTerm& p = index.terms[t];
    for (std::size_t w : {p.term.word_count, p.term.word_count + 1}) {
      const bool wider = w > p.term.word_count;
      (wider ? index.any[w].wider : index.any[w].same).push_back(t);
      for (std::size_t la = 0; la <= longest_window; ++la) {
        if (length_can_match(p, w, la)) {
          auto& c = index.ascii[w][la];
          (wider ? c.wider : c.same).push_back(t);
        }
      }
    }
    index.closed.insert(p.closed);
    index.run_together[p.squeezed_hash].push_back(t);
    if (p.closed_hash != p.squeezed_hash) index.run_together[p.closed_hash].push_back(t);
    std::size_t parts = 0;
    for (const auto& word : p.words) parts += hyphen_parts(word).size();
    if (parts >= 2 && p.words.size() == p.term.word_count) {
      index.several_parts.push_back(t);
      for (uint32_t j = 0; j < p.words.size(); ++j) index.places[p.words[j]].push_back({t, j});
    }
  }
  return index;
}

// True when a word ends with a full stop, question or exclamation mark, before any closing
// quotes or brackets.
bool ends_a_sentence(std::string_view word) {
  for (bool stripped = true; stripped && !word.empty();) {
    stripped = false;
    for (std::string_view closing : {"\"", "'", ")", "]", "\xE2\x80\x9D", "\xE2\x80\x99"}) {
      if (word.ends_with(closing)) {
        word.remove_suffix(closing.size());
        stripped = true;
      }
    }
  }
  return word.ends_with('.') || word.ends_with('?') || word.ends_with('!') || word.ends_with("\xE2\x80\xA6");
}

// The words of one segment, with what each word's core gives (shared through `forms`).
void read_words(std::string_view text, const TermIndex& index, std::unordered_map<std::string, WordForm>& forms,
                std::vector<Word>& words) {
  words.clear();
  for (auto v : text::split_words(text)) {
    Word word;
    word.whole = v;
    word.edges = trim_word_edges(v);
    auto [it, added] = forms.try_emplace(std::string(word.edges.core));
    WordForm& f = it->second;
    if (added) {
      f.lower_core = text::to_lower(word.edges.core);
      f.closed = without(f.lower_core, "-/");
      f.has_joiner = f.closed.size() != f.lower_core.size();
      f.listed_common = is_listed_common_word(f.lower_core);
      const std::string_view core = word.edges.core;
      f.first_upper = !core.empty() && core[0] >= 'A' && core[0] <= 'Z';
      f.name_case = f.first_upper && core.size() >= 2 &&
                    std::all_of(core.begin() + 1, core.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      f.run_together = index.closed.contains(f.closed);
      f.hash = RunningHash::of(f.lower_core);
      if (auto it = index.places.find(f.lower_core); it != index.places.end()) f.places = it->second;
      if (f.has_joiner) {
        const auto parts = hyphen_parts(f.lower_core);
        for (uint32_t t : index.several_parts) {
          const PreparedTerm& p = index.terms[t];
          for (uint32_t j = 0; j < p.words.size(); ++j) {
            const auto term_parts = hyphen_parts(p.words[j]);
            if (term_parts.size() != parts.size() || p.words[j] == f.lower_core) continue;
            bool shared = false;
            for (std::size_t i = 0; i < parts.size() && !shared; ++i) shared = parts[i] == term_parts[i];
            if (shared) f.places.push_back({t, j});
          }
        }
      }
      f.lower_cp = code_points(f.lower_core);
      f.classes = char_classes(f.lower_cp);
      f.common_core = is_common_word(f.lower_core);
      for (std::size_t pos = 0; pos < word.edges.core.size() && !f.has_letter;) {
        const auto c = text::decode_at(word.edges.core, pos);
        f.has_letter = text::is_alphabetic(c.cp);
        pos = c.end;
      }
    }
    word.form = &f;
    word.sentence_start = words.empty() || ends_a_sentence(words.back().whole);
    words.push_back(word);
  }
}

// The sums of every window of up to `max_window` words, at [(w - 1) * n + start].
void window_stats(const std::vector<Word>& words, std::size_t max_window, std::vector<WindowStats>& stats) {
  const std::size_t n = words.size();
  stats.assign(max_window * n, WindowStats{});
  for (std::size_t start = 0; start < n; ++start) {
    WindowStats sum;
    for (std::size_t w = 1; w <= max_window && start + w <= n; ++w) {
      const Word& word = words[start + w - 1];
      sum.candidate_size += word.edges.core.size() + (w > 1 ? 1 : 0);
      sum.squeezed_size += word.form->lower_core.size();
      sum.squeezed_chars += word.form->lower_cp.size();
      sum.classes |= word.form->classes;
      sum.closed_size += word.form->closed.size();
      sum.all_common = sum.all_common && word.form->common_core;
      sum.has_joiner = sum.has_joiner || word.form->has_joiner;
      stats[(w - 1) * n + start] = sum;
    }
  }
}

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

// Cheap bounds first, since most windows are far from the term: whether the window could be
// the term in another case, or within reach of the distance allowed. `longest` and `allowed`
// are set for a near miss.
bool within_reach(const PreparedTerm& p, const WindowStats& st, std::size_t w, const std::vector<Word>& words,
                  std::size_t start, bool& case_fix, std::size_t& longest, std::size_t& allowed) {
  case_fix = st.squeezed_size + (w - 1) == p.term.lower.size() && window_is(words, start, w, p.term.lower, true);
  if (case_fix) return true;
  if (p.term.lower.size() < 3) return false;
  const std::size_t la = st.squeezed_size;
  const std::size_t lb = p.squeezed.size();
  if (la > 0 && lb > 0 && 2 * std::min(la, lb) < std::max(la, lb)) return false;
  longest = std::max(la, lb);
  allowed = allowed_distance(longest);
  const std::size_t bound = longest >= 5 ? allowed + 1 : allowed;
  // A join that differs by the term's own punctuation is tested whole.
  if (st.closed_size == p.closed.size()) return true;
  // The distance is at least the difference in length, and at least the number of character
  // classes that only one side has.
  const std::size_t lc = p.squeezed_cp.size();
  if ((st.squeezed_chars > lc ? st.squeezed_chars - lc : lc - st.squeezed_chars) > bound) return false;
  return bit_count(st.classes & ~p.classes) <= bound && bit_count(p.classes & ~st.classes) <= bound;
}

// The index of the one word of a window of the term's own word count that differs from the
// term's word, or w when none or more differ.
std::size_t differing_word(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  std::size_t off = w;
  for (std::size_t j = 0; j < w; ++j) {
    if (words[start + j].form->lower_core == p.words[j]) continue;
    if (off < w) return w;
    off = j;
  }
  return off;
}

// The forms a word may be built from: its inflection bases, and those without an ending
// that makes a noun or adverb of a word ("maker", "researcher", "sponsorship").
std::vector<std::string> word_stems(std::string_view word) {
  auto stems = inflection_bases(word);
  const std::size_t bases = stems.size();
  for (std::size_t i = 0; i < bases; ++i) {
    for (std::string_view ending : {"er", "ers", "or", "ors", "ship", "ment", "ness", "ly"}) {
      const std::string& base = stems[i];
      if (base.size() > ending.size() + 2 && base.ends_with(ending)) {
        std::string stem = base.substr(0, base.size() - ending.size());
        stems.push_back(stem + "e");
        stems.push_back(std::move(stem));
        break;
      }
    }
  }
  return stems;
}

// True when the two words are one word in two forms ("points" and "point", "making" and
// "maker", "sponsorship" and "sponsor", "sold" and "sell"), not a mishearing of one for the
// other.
bool built_on_each_other(std::string_view a, std::string_view b) {
  for (const auto& v : detail::irregular_verbs()) {
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      if (x == v.verb && (y == v.past || y == v.participle)) return true;
    }
  }
  const auto sa = word_stems(a);
  const auto sb = word_stems(b);
  return std::any_of(sa.begin(), sa.end(), [&](const std::string& x) { return std::find(sb.begin(), sb.end(), x) != sb.end(); });
}


// True when the window has the term's words and parts but one ("action idem", "clothes
// date", "point of contract", "follow-op"), and that one, English as it may be, can be a
// mishearing of the term's: one letter from it or beginning with the same letter, and not
// the term's word in another form ("story point" and "decision making" stay).
bool is_one_word_off(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  if (w != p.term.word_count || p.words.size() != w) return false;
  std::size_t differing_words = 0;
  bool hyphens = false;
  for (std::size_t j = 0; j < w; ++j) {
    const std::string_view said_word = words[start + j].form->lower_core;
    differing_words += said_word != p.words[j] ? 1 : 0;
    hyphens = hyphens || said_word.find('-') != std::string_view::npos || p.words[j].find('-') != std::string::npos;
  }
  if (differing_words != 1 || (w < 2 && !hyphens)) return false;
  std::string_view said, meant;
  std::size_t parts = 0;
  std::size_t differing = 0;
  for (std::size_t j = 0; j < w; ++j) {
    const auto window_parts = hyphen_parts(words[start + j].form->lower_core);
    const auto term_parts = hyphen_parts(p.words[j]);
    if (window_parts.size() != term_parts.size()) return false;
    parts += term_parts.size();
    for (std::size_t i = 0; i < term_parts.size(); ++i) {
      if (window_parts[i] == term_parts[i]) continue;
      if (++differing > 1) return false;
      said = window_parts[i];
      meant = term_parts[i];
    }
  }
  if (parts < 2 || differing != 1 || said.empty() || meant.empty()) return false;
  if (said.front() != meant.front()) {
    std::vector<std::size_t> row;
    if (bounded_levenshtein(code_points(said), code_points(meant), 1, row) > 1) return false;
  }
  return !built_on_each_other(said, meant);
}

// True when the window starts a sentence with a capital that the term, lowercase, would
// take away: the replacement keeps it ("Retention is up" stays).
bool raises_first_letter(const PreparedTerm& p, const std::vector<Word>& words, std::size_t start) {
  return words[start].sentence_start && words[start].form->first_upper && p.raised != p.term.canonical;
}

// The guards on ordinary words: a window already right, one that would turn an ordinary
// word into another, or a wider window around a term that is already there.
bool keeps_ordinary_words(const PreparedTerm& p, const WindowStats& st, std::size_t w, const std::vector<Word>& words,
                          std::size_t start) {
  const std::size_t k = p.term.word_count;
  if (w > k) {
    if (st.all_common) return false;
  } else if (w > 1 && p.words.size() == w) {
    // Word by word against the term: an ordinary word is never turned into another. When
    // only one word differs, the others place it, and only the common words themselves
    // stay as they are.
    const std::size_t off = differing_word(words, start, w, p);
    for (std::size_t j = 0; j < w; ++j) {
      const WordForm& f = *words[start + j].form;
      if (f.lower_core == p.words[j]) continue;
      if (off < w ? f.listed_common : f.common_core) return false;
    }
  }
  const std::string& canonical = raises_first_letter(p, words, start) ? p.raised : p.term.canonical;
  if (st.candidate_size == canonical.size() && window_is(words, start, w, canonical, false)) return false;
  if (w > k && holds_the_term(words, start, w, k, p.term.lower)) return false;
  return true;
}

// Whether a window within reach of the term is a near miss of it that may be mended.
bool is_mendable_near_miss(const PreparedTerm& p, const WindowStats& st, std::size_t w, std::size_t start,
                           std::size_t longest, std::size_t allowed, SegmentScan& scan) {
  auto& words = scan.words;
  // A near miss with any letter changed needs a misspelled word; only a window as long as
  // the term can be a join with none changed. Asking first spares most distances.
  const bool misspelled = has_misspelled_word(words, start, w, p, scan.dictionary);
  const bool closed_join = st.closed_size == p.closed.size() && is_closed_join(words, start, w, p);
  const bool one_off = !misspelled && !closed_join && is_one_word_off(words, start, w, p);
  if (!misspelled && !closed_join && !one_off && st.squeezed_size != p.squeezed.size()) return false;
  std::size_t d = 0;
  if (closed_join) {
    d = 0;
  } else if (p.pattern->usable()) {
    scan.window_parts.clear();
    for (std::size_t j = start; j < start + w; ++j) scan.window_parts.push_back(&words[j].form->lower_cp);
    d = p.pattern->distance(scan.window_parts);
  } else {
    scan.squeezed_cp.clear();
    for (std::size_t j = start; j < start + w; ++j) {
      scan.squeezed_cp.insert(scan.squeezed_cp.end(), words[j].form->lower_cp.begin(), words[j].form->lower_cp.end());
    }
    d = bounded_levenshtein(scan.squeezed_cp, p.squeezed_cp, longest >= 5 ? allowed + 1 : allowed, scan.row);
  }
  bool replace = false;
  if (d >= 1 && d <= allowed) {
    replace = true;
  } else if (longest >= 5 && d <= allowed + 1) {
    scan.squeezed.clear();
    for (std::size_t j = start; j < start + w; ++j) scan.squeezed.append(words[j].form->lower_core);
    const std::string key = phonetic_key(scan.squeezed);
    replace = !key.empty() && key == p.term.key;
  }
  if (!replace) return false;
  // Another term is never taken for a near miss of this one.
  const std::size_t lower_size = st.squeezed_size + (w - 1);
  const auto& lowers = scan.index.lowers_by_size;
  if (lower_size < lowers.size() && std::any_of(lowers[lower_size].begin(), lowers[lower_size].end(), [&](std::string_view other) {
        return window_is(words, start, w, other, true);
      })) {
    return false;
  }
  if (drops_a_whole_word(words, start, w, d, p.squeezed_cp, scan.row)) return false;
  // A near miss (any letter changed) corrects only a misspelling, or one misheard word of a
  // term of several within the distance allowed; a join with no letter changed ("hub
  // spot", "cross functional") needs none.
  if (d >= 1 && !misspelled && !(one_off && d <= allowed)) return false;
  return !doubles_a_word(words, start, w, p);
}

// Whether a single word may take the term's letter case: never an English word as written
// ("linear", "sow", "Sam"), never a word written as a name made an acronym ("Roi", "Mau").
// Terms shorter than 3 letters are spelled out letter by letter and exist only as case
// fixes; the dictionary's entries of their letters ("pr") are the same abbreviation.
bool keeps_a_word_as_written(const PreparedTerm& p, WordForm& f, std::string_view core,
                             const detail::SpellingDictionary& dictionary) {
  if (f.name_case && p.all_caps) return false;
  if (p.term.lower.size() < 3) return true;
  if (!f.english) f.english = dictionary.english_as_written(core);
  return !*f.english;
}

// Whether the window [start, start + w) is replaced by the term, leaving aside the words that
// earlier replacements took: that alone depends on the order.
bool replaces(const PreparedTerm& p, std::size_t w, std::size_t start, SegmentScan& scan) {
  const WindowStats& st = scan.stat(w, start);
  bool case_fix = false;
  std::size_t longest = 0;
  std::size_t allowed = 0;
  if (!within_reach(p, st, w, scan.words, start, case_fix, longest, allowed)) return false;
  if (case_fix && w == 1 && !keeps_a_word_as_written(p, *scan.words[start].form, scan.words[start].edges.core,
                                                     scan.dictionary)) {
    return false;
  }
  if (!keeps_ordinary_words(p, st, w, scan.words, start)) return false;
  return case_fix || is_mendable_near_miss(p, st, w, start, longest, allowed, scan);
}

// A replacement found: the term's index, the wider window or not, and the window.
struct Found {
  uint32_t term;
  bool wider;
  std::size_t start;
  std::size_t size;
  auto operator<=>(const Found&) const = default;
};

// Every replacement the segment admits, looked for window by window among the terms the
// window could match.
void find_replacements(SegmentScan& scan, std::vector<Found>& found) {
  found.clear();
  const std::size_t n = scan.words.size();
  for (std::size_t w = 1; w <= scan.index.max_window && w <= n; ++w) {
    for (std::size_t start = 0; start + w <= n; ++start) {
      const WindowStats& st = scan.stat(w, start);
      // An empty candidate, or a single common word, matches no term.
      if (st.candidate_size == 0 || (w == 1 && scan.words[start].form->common_core)) continue;
      // Without a misspelled word a window can only be a term in another case, run apart, or
      // with one English word misheard: the terms with its letters, and of several parts.
      const bool near_miss = st.has_joiner || scan.may_hold_a_misspelling(w, start);
      if (near_miss) {
        const auto& candidates =
            scan.index.for_window(w, st.squeezed_size, st.squeezed_chars == st.squeezed_size && !st.has_joiner);
        for (uint32_t t : candidates.same) {
          if (replaces(scan.index.terms[t], w, start, scan)) found.push_back({t, false, start, w});
        }
        if (st.all_common) continue;
        for (uint32_t t : candidates.wider) {
          if (replaces(scan.index.terms[t], w, start, scan)) found.push_back({t, true, start, w});
        }
        continue;
      }
      // The window's letters run together (it has no hyphen or slash).
      RunningHash hash;
      for (std::size_t j = start; j < start + w; ++j) hash.append(scan.words[j].form->hash);
      if (auto it = scan.index.run_together.find(hash.value); it != scan.index.run_together.end()) {
        for (uint32_t t : it->second) {
          const PreparedTerm& p = scan.index.terms[t];
          const bool wider = w == p.term.word_count + 1;
          if ((w != p.term.word_count && !wider) || (wider && st.all_common)) continue;
          if (replaces(p, w, start, scan)) found.push_back({t, wider, start, w});
        }
      }
      // The terms of w words that have one of the window's words in its place.
      for (std::size_t j = 0; j < w; ++j) {
        for (const auto& place : scan.words[start + j].form->places) {
          const PreparedTerm& p = scan.index.terms[place.term];
          if (place.word != j || p.term.word_count != w) continue;
          if (p.squeezed_hash == hash.value || p.closed_hash == hash.value) continue;  // met above
          // Met through an earlier word of the window.
          bool met = false;
          for (std::size_t i = 0; i < j && !met; ++i) met = p.words[i] == scan.words[start + i].form->lower_core;
          if (met) continue;
          if (replaces(p, w, start, scan)) found.push_back({place.term, false, start, w});
        }
      }
    }
  }
}

// The replacements taken in the order of the terms, window sizes and starts; a window with a
// word that an earlier one took is passed over.
std::vector<VocabReplacement> take_in_term_order(const TermIndex& index, const std::vector<Word>& words,
                                                 std::vector<Found>& found, std::vector<unsigned char>& taken) {
  std::sort(found.begin(), found.end());
  taken.assign(words.size(), 0);
  std::vector<VocabReplacement> replacements;
  for (const auto& f : found) {
    const PreparedTerm& p = index.terms[f.term];
    bool busy = false;
    for (std::size_t j = f.start; j < f.start + f.size; ++j) busy = busy || taken[j] != 0;
    if (busy) continue;
    std::string replacement;
    replacement.append(words[f.start].edges.prefix);
    replacement.append(raises_first_letter(p, words, f.start) ? p.raised : p.term.canonical);
    replacement.append(words[f.start + f.size - 1].edges.suffix);
    replacements.push_back({f.start, f.start + f.size, std::move(replacement)});
    for (std::size_t j = f.start; j < f.start + f.size; ++j) taken[j] = 1;
  }
  return replacements;
}

// The segment's words with the replacements made, joined with single spaces.
std::string rebuild_text(const std::vector<Word>& words, std::vector<VocabReplacement> replacements) {
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const VocabReplacement& a, const VocabReplacement& b) { return a.start > b.start; });
  std::vector<std::string> list;
  list.reserve(words.size());
  for (const auto& w : words) list.emplace_back(w.whole);
  for (auto& r : replacements) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(r.start + 1), list.begin() + static_cast<std::ptrdiff_t>(r.end));
    list[r.start] = std::move(r.replacement);
  }
  return text::join(list, " ");
}

}  // namespace

namespace detail {

VocabCorrected apply_vocab_corrections_with(std::vector<TranscriptSegment> segments,
                                            const std::vector<std::string>& terms,
                                            const SpellingDictionary& dictionary) {
  const TermIndex index = index_terms(terms);
  VocabCorrected result;
  if (index.terms.empty()) {
    std::vector<std::string_view> texts;
    for (const auto& s : segments) texts.push_back(s.text);
    result.text = text::join(texts, " ");
    result.segments = std::move(segments);
    return result;
  }

  std::size_t corrections = 0;
  SegmentScan scan(index, dictionary);
  std::unordered_map<std::string, WordForm> forms;
  std::vector<Found> found;
  std::vector<unsigned char> taken;
  for (auto& segment : segments) {
    read_words(segment.text, index, forms, scan.words);
    if (scan.words.empty()) continue;
    window_stats(scan.words, index.max_window, scan.stats);
    find_replacements(scan, found);
    auto replacements = take_in_term_order(index, scan.words, found, taken);
    if (replacements.empty()) continue;
    corrections += replacements.size();
    segment.text = rebuild_text(scan.words, std::move(replacements));
  }

  std::vector<std::string_view> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(s.text);
  result.text = std::string(text::trim(text::join(texts, " ")));
  if (corrections > 0) {
    log::info(kVocabularyTarget, "Applied vocabulary corrections to transcript",
              {{"corrections", corrections}, {"vocab_terms", index.terms.size()}});
  }
  result.segments = std::move(segments);
  return result;
}

}  // namespace detail

VocabCorrected apply_vocab_corrections(std::vector<TranscriptSegment> segments, const std::vector<std::string>& terms) {
  // With nothing to correct towards the dictionary is not needed, so not loaded.
  if (std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return text::trim(t).empty(); })) {
    static const detail::SpellingDictionary none;
    return detail::apply_vocab_corrections_with(std::move(segments), terms, none);
  }
  return detail::apply_vocab_corrections_with(std::move(segments), terms, detail::english_dictionary());
}

}  // namespace tw::pipeline
