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

struct PreparedTerm {
  VocabTerm term;
  std::string squeezed;              // lower without spaces
  std::vector<char32_t> squeezed_cp;
  std::optional<BitPattern> pattern; // squeezed_cp for the edit distance
  uint64_t classes = 0;              // char_classes(squeezed_cp)
  std::string closed;                // lower without spaces and hyphens: the term as one word
  std::vector<std::string> words;    // lower, split at white space
  std::string first_part, last_part; // lower, split at white space and hyphens
};

struct Word {
  std::string_view whole;
  WordEdges edges;
  std::string lower_core;
  std::vector<char32_t> lower_cp;
  uint64_t classes = 0;  // char_classes(lower_cp)
  bool common_core = false;
  bool has_letter = false;
  std::optional<bool> spelled;  // asked of the dictionary when first needed
};

// Sums over the words of one window: byte lengths of the candidate (cores joined with
// single spaces) and of its lowercase form without spaces, that form's length in
// characters, its character classes, and whether every word is common.
struct WindowStats {
  std::size_t candidate_size = 0;
  std::size_t squeezed_size = 0;
  std::size_t squeezed_chars = 0;
  uint64_t classes = 0;
  bool all_common = true;
};

// True when the cores (or the lowercase cores) of the window's words, joined with single
// spaces, are `target`; builds no string.
bool window_is(const std::vector<Word>& words, std::size_t start, std::size_t w, std::string_view target, bool lower) {
  std::size_t size = w - 1;
  for (std::size_t j = start; j < start + w; ++j) size += lower ? words[j].lower_core.size() : words[j].edges.core.size();
  if (size != target.size()) return false;
  std::size_t pos = 0;
  for (std::size_t j = start; j < start + w; ++j) {
    if (j > start) {
      if (pos >= target.size() || target[pos] != ' ') return false;
      ++pos;
    }
    const std::string_view part = lower ? std::string_view(words[j].lower_core) : words[j].edges.core;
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
    const auto& word = words[skip].lower_cp;
    // A token with no letters or digits (a dash) is not a word that could be lost.
    if (word.empty() || word.size() > d) continue;
    rest.clear();
    for (std::size_t j = start; j < start + w; ++j) {
      if (j != skip) rest.insert(rest.end(), words[j].lower_cp.begin(), words[j].lower_cp.end());
    }
    if (bounded_levenshtein(rest, term, d - word.size(), row) + word.size() <= d) return true;
  }
  return false;
}

// True when the word is the term run together, as "followup" is "follow-up" and
// "hub-spot" "HubSpot": the term misspelled, whatever the dictionary says of the word.
bool is_term_run_together(const Word& word, const PreparedTerm& p) {
  return word.lower_core != p.term.lower && without(word.lower_core, "-") == p.closed;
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
    if (!word.has_letter) continue;
    if (is_term_run_together(word, p)) return true;
    if (!word.spelled) word.spelled = dictionary.spelled(word.edges.core);
    if (!*word.spelled) return true;
  }
  return false;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
bool is_eiy(char c) { return c == 'e' || c == 'i' || c == 'y'; }

// True when the replacement would stand beside a word that the term already ends or starts
// with ("follows up" must not become "follow-up up").
bool doubles_a_word(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  if (start + w < words.size() && !p.last_part.empty() && words[start + w].lower_core == p.last_part) return true;
  if (start > 0 && !p.first_part.empty() && words[start - 1].lower_core == p.first_part) return true;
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

namespace detail {

VocabCorrected apply_vocab_corrections_with(std::vector<TranscriptSegment> segments,
                                            const std::vector<std::string>& terms,
                                            const SpellingDictionary& dictionary) {
  std::vector<PreparedTerm> prepared;
  for (const auto& raw : terms) {
    const auto trimmed = text::trim(raw);
    if (trimmed.empty()) continue;
    PreparedTerm p;
    p.term.canonical = std::string(trimmed);
    p.term.lower = text::to_lower(trimmed);
    p.term.key = phonetic_key(p.term.lower);
    p.term.word_count = std::max<std::size_t>(text::count_words(trimmed), 1);
    p.squeezed = without(p.term.lower, " ");
    p.squeezed_cp = code_points(p.squeezed);
    p.pattern.emplace(p.squeezed_cp);
    p.classes = char_classes(p.squeezed_cp);
    p.closed = without(p.term.lower, " -");
    for (auto v : text::split_words(p.term.lower)) p.words.emplace_back(v);
    if (auto parts = term_parts(p.term.lower); !parts.empty()) {
      p.first_part = parts.front();
      p.last_part = parts.back();
    }
    prepared.push_back(std::move(p));
  }

  VocabCorrected result;
  if (prepared.empty()) {
    std::vector<std::string_view> texts;
    for (const auto& s : segments) texts.push_back(s.text);
    result.text = text::join(texts, " ");
    result.segments = std::move(segments);
    return result;
  }

  // The lowercase terms by byte length, so that a window is compared only with the terms of
  // its own length.
  std::vector<std::vector<std::string_view>> term_lowers_by_size;
  for (const auto& p : prepared) {
    const std::size_t size = p.term.lower.size();
    if (term_lowers_by_size.size() <= size) term_lowers_by_size.resize(size + 1);
    term_lowers_by_size[size].push_back(p.term.lower);
  }

  std::size_t max_window = 1;
  for (const auto& p : prepared) max_window = std::max(max_window, p.term.word_count + 1);

  // The terms a window of w words could match, in term order: for a window of ASCII text by
  // its byte length (a case fix needs the term's length, a near miss a length within the
  // distance allowed), for any other window all terms of k = w or k + 1 = w words.
  std::vector<std::vector<std::vector<uint32_t>>> ascii_candidates(max_window + 1);
  std::vector<std::vector<uint32_t>> any_candidates(max_window + 1);
  const std::vector<uint32_t> no_candidates;
  std::size_t longest_window = 0;
  for (const auto& p : prepared) longest_window = std::max({longest_window, p.term.lower.size(), 2 * p.squeezed.size()});
  for (std::size_t w = 1; w <= max_window; ++w) ascii_candidates[w].resize(longest_window + 1);
  for (uint32_t index = 0; index < prepared.size(); ++index) {
    const PreparedTerm& p = prepared[index];
    const std::size_t lb = p.squeezed.size();
    const std::size_t lc = p.squeezed_cp.size();
    for (std::size_t w : {p.term.word_count, p.term.word_count + 1}) {
      any_candidates[w].push_back(index);
      for (std::size_t la = 0; la <= longest_window; ++la) {
        bool possible = la + (w - 1) == p.term.lower.size();
        if (!possible && p.term.lower.size() >= 3 && !(la > 0 && lb > 0 && 2 * std::min(la, lb) < std::max(la, lb))) {
          const std::size_t longest = std::max(la, lb);
          const std::size_t bound = allowed_distance(longest) + (longest >= 5 ? 1 : 0);
          possible = (la > lc ? la - lc : lc - la) <= bound;
        }
        if (possible) ascii_candidates[w][la].push_back(index);
      }
    }
  }

  std::size_t corrections = 0;
  std::vector<Word> words;
  std::vector<WindowStats> stats;
  std::vector<unsigned char> taken;
  // A replacement found: the term's index, the wider window or not, and the window.
  struct Found {
    uint32_t term;
    bool wider;
    std::size_t start;
    std::size_t size;
    auto operator<=>(const Found&) const = default;
  };
  std::vector<Found> found;
  std::vector<VocabReplacement> replacements;
  std::string squeezed;
  std::vector<char32_t> squeezed_cp;
  std::vector<const std::vector<char32_t>*> window_parts;
  std::vector<std::size_t> row;

  for (auto& segment : segments) {
    const auto views = text::split_words(segment.text);
    if (views.empty()) continue;
    const std::size_t n = views.size();
    words.clear();
    words.reserve(n);
    for (auto v : views) {
      Word w;
      w.whole = v;
      w.edges = trim_word_edges(v);
      w.lower_core = text::to_lower(w.edges.core);
      w.lower_cp = code_points(w.lower_core);
      w.classes = char_classes(w.lower_cp);
      w.common_core = is_common_word(w.lower_core);
      for (std::size_t pos = 0; pos < w.edges.core.size() && !w.has_letter;) {
        const auto c = text::decode_at(w.edges.core, pos);
        w.has_letter = text::is_alphabetic(c.cp);
        pos = c.end;
      }
      words.push_back(std::move(w));
    }
    // The sums of every window of up to max_window words.
    stats.assign(max_window * n, WindowStats{});
    for (std::size_t start = 0; start < n; ++start) {
      WindowStats sum;
      for (std::size_t w = 1; w <= max_window && start + w <= n; ++w) {
        const Word& word = words[start + w - 1];
        sum.candidate_size += word.edges.core.size() + (w > 1 ? 1 : 0);
        sum.squeezed_size += word.lower_core.size();
        sum.squeezed_chars += word.lower_cp.size();
        sum.classes |= word.classes;
        sum.all_common = sum.all_common && word.common_core;
        stats[(w - 1) * n + start] = sum;
      }
    }
    taken.assign(n, 0);
    replacements.clear();

    // Whether the window [start, start + w) is replaced by the term, leaving aside the words
    // that earlier replacements took: that alone depends on the order.
    auto replaces = [&](const PreparedTerm& p, std::size_t w, std::size_t start) -> bool {
      const std::size_t k = p.term.word_count;
      const WindowStats& st = stats[(w - 1) * n + start];
      if (st.candidate_size == 0) return false;
      const bool case_fix =
          st.squeezed_size + (w - 1) == p.term.lower.size() && window_is(words, start, w, p.term.lower, true);
      // Bounds of a near miss first, cheapest first: most windows are far from the term.
      std::size_t longest = 0;
      std::size_t allowed = 0;
      if (!case_fix) {
        if (p.term.lower.size() < 3) return false;
        const std::size_t la = st.squeezed_size;
        const std::size_t lb = p.squeezed.size();
        if (la > 0 && lb > 0 && 2 * std::min(la, lb) < std::max(la, lb)) return false;
        longest = std::max(la, lb);
        allowed = allowed_distance(longest);
        const std::size_t bound = longest >= 5 ? allowed + 1 : allowed;
        // The distance is at least the difference in length, and at least the number of
        // character classes that only one side has.
        const std::size_t lc = p.squeezed_cp.size();
        if ((st.squeezed_chars > lc ? st.squeezed_chars - lc : lc - st.squeezed_chars) > bound) return false;
        if (bit_count(st.classes & ~p.classes) > bound || bit_count(p.classes & ~st.classes) > bound) return false;
      }
      if (w == 1 && words[start].common_core) return false;
      if (w > k) {
        if (st.all_common) return false;
      } else if (w > 1 && p.words.size() == w) {
        // Word by word against the term: an ordinary word is never turned into another.
        bool replaces_ordinary = false;
        for (std::size_t j = 0; j < w && !replaces_ordinary; ++j) {
          replaces_ordinary = words[start + j].common_core && words[start + j].lower_core != p.words[j];
        }
        if (replaces_ordinary) return false;
      }
      if (st.candidate_size == p.term.canonical.size() && window_is(words, start, w, p.term.canonical, false)) return false;
      if (w > k && holds_the_term(words, start, w, k, p.term.lower)) return false;

      bool replace = case_fix;
      if (!case_fix) {
        std::size_t d = 0;
        if (p.pattern->usable()) {
          window_parts.clear();
          for (std::size_t j = start; j < start + w; ++j) window_parts.push_back(&words[j].lower_cp);
          d = p.pattern->distance(window_parts);
        } else {
          squeezed_cp.clear();
          for (std::size_t j = start; j < start + w; ++j) {
            squeezed_cp.insert(squeezed_cp.end(), words[j].lower_cp.begin(), words[j].lower_cp.end());
          }
          d = bounded_levenshtein(squeezed_cp, p.squeezed_cp, longest >= 5 ? allowed + 1 : allowed, row);
        }
        if (d >= 1 && d <= allowed) {
          replace = true;
        } else if (longest >= 5 && d <= allowed + 1) {
          squeezed.clear();
          for (std::size_t j = start; j < start + w; ++j) squeezed.append(words[j].lower_core);
          const std::string key = phonetic_key(squeezed);
          replace = !key.empty() && key == p.term.key;
        }
        // Another term is never taken for a near miss of this one.
        const std::size_t lower_size = st.squeezed_size + (w - 1);
        if (replace && lower_size < term_lowers_by_size.size() &&
            std::any_of(term_lowers_by_size[lower_size].begin(), term_lowers_by_size[lower_size].end(),
                        [&](std::string_view other) { return window_is(words, start, w, other, true); })) {
          replace = false;
        }
        if (replace && drops_a_whole_word(words, start, w, d, p.squeezed_cp, row)) replace = false;
        // A near miss (any letter changed) corrects only a misspelling; a join with no
        // letter changed ("hub spot") needs none.
        if (replace && d >= 1 && !has_misspelled_word(words, start, w, p, dictionary)) replace = false;
      }
      if (!replace) return false;
      return case_fix || !doubles_a_word(words, start, w, p);
    };

    // Every replacement the segment admits, looked for window by window among the terms the
    // window could match; then taken in the order of the terms, window sizes and starts.
    found.clear();
    for (std::size_t w = 1; w <= max_window && w <= n; ++w) {
      for (std::size_t start = 0; start + w <= n; ++start) {
        const WindowStats& st = stats[(w - 1) * n + start];
        const auto& candidates = st.squeezed_chars == st.squeezed_size
                                     ? (st.squeezed_size < ascii_candidates[w].size() ? ascii_candidates[w][st.squeezed_size]
                                                                                     : no_candidates)
                                     : any_candidates[w];
        for (uint32_t index : candidates) {
          const PreparedTerm& p = prepared[index];
          if (replaces(p, w, start)) found.push_back({index, w > p.term.word_count, start, w});
        }
      }
    }
    std::sort(found.begin(), found.end());
    for (const auto& f : found) {
      const PreparedTerm& p = prepared[f.term];
      const std::size_t start = f.start;
      const std::size_t w = f.size;
      bool busy = false;
      for (std::size_t j = start; j < start + w; ++j) busy = busy || taken[j] != 0;
      if (busy) continue;
      std::string replacement;
      replacement.append(words[start].edges.prefix);
      replacement.append(p.term.canonical);
      replacement.append(words[start + w - 1].edges.suffix);
      replacements.push_back({start, start + w, std::move(replacement)});
      for (std::size_t j = start; j < start + w; ++j) taken[j] = 1;
      ++corrections;
    }

    if (replacements.empty()) continue;
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const VocabReplacement& a, const VocabReplacement& b) { return a.start > b.start; });
    std::vector<std::string> list(views.begin(), views.end());
    for (auto& r : replacements) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(r.start + 1),
                 list.begin() + static_cast<std::ptrdiff_t>(r.end));
      list[r.start] = std::move(r.replacement);
    }
    segment.text = text::join(list, " ");
  }

  std::vector<std::string_view> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(s.text);
  result.text = std::string(text::trim(text::join(texts, " ")));
  if (corrections > 0) {
    log::info(kVocabularyTarget, "Applied vocabulary corrections to transcript",
              {{"corrections", corrections}, {"vocab_terms", prepared.size()}});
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
