// The window match of the vocabulary correction: whether a window of a segment's words is
// a term in another case, a near miss of it that may be mended, or neither, and every
// replacement a segment admits.
#include "pipeline/detail/vocab_shared.hpp"

namespace tw::pipeline::detail {

namespace {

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

// True when the replacement would stand beside a word that the term already ends or starts
// with ("follows up" must not become "follow-up up").
bool doubles_a_word(const std::vector<Word>& words, std::size_t start, std::size_t w, const PreparedTerm& p) {
  if (start + w < words.size() && !p.last_part.empty() && words[start + w].form->lower_core == p.last_part) return true;
  if (start > 0 && !p.first_part.empty() && words[start - 1].form->lower_core == p.first_part) return true;
  return false;
}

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

}  // namespace

bool raises_first_letter(const PreparedTerm& p, const std::vector<Word>& words, std::size_t start) {
  return words[start].sentence_start && words[start].form->first_upper && p.raised != p.term.canonical;
}

namespace {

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

// True when `a` is `b` with two neighbouring letters swapped ("roadmpa", "desing").
bool is_swap_of(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(i + 2), a.end(), b.begin() + static_cast<std::ptrdiff_t>(i + 2));
}

// True when the two letters are heard alike ("m" and "n", "c" and "k"): a recogniser that
// mishears one writes the other.
bool sound_alike(char32_t x, char32_t y) {
  static constexpr std::string_view kPairs[] = {"mn", "ck", "kq", "cq", "sz", "cs", "td", "bp", "fv", "iy"};
  if (x < 0x80 && y < 0x80 && is_vowel(static_cast<char>(x)) && is_vowel(static_cast<char>(y))) return true;
  for (std::string_view pair : kPairs) {
    if ((x == static_cast<char32_t>(pair[0]) && y == static_cast<char32_t>(pair[1])) ||
        (y == static_cast<char32_t>(pair[0]) && x == static_cast<char32_t>(pair[1]))) {
      return true;
    }
  }
  return false;
}

// True when a word that may be a name is evidence enough for the term by its sound and
// letters alone. A name is as often one slip from a short term as a mishearing is ("Jiri",
// "Noda", "Beto" beside "Jira", "Node", "Beta"; "Chun", "Linea" with a letter dropped from
// "Churn", "Linear"), so the term must be long enough that the slip leaves it unmistakable:
// five letters or more with a letter added or one heard alike changed ("Churm"), seven or
// more with any one slip ("Dedline", "Renwal") or two neighbouring letters swapped
// ("Roadmpa").
// `place` is the word's place in a window of the term's own word count; in a term of several
// words the others are said right, and the length is the whole term's.
bool strong_by_letters(const PreparedTerm& p, const Word& word, std::size_t place, std::size_t d) {
  const auto& said = word.form->lower_cp;
  const std::vector<char32_t> term = p.words.size() > 1 && place < p.words.size() ? code_points(p.words[place]) : p.squeezed_cp;
  const std::size_t letters = p.squeezed_cp.size();
  if (letters < 5) return false;
  if (letters >= 7) return d == 1 || is_swap_of(said, term);
  if (d != 1 || said.size() < term.size()) return false;
  if (said.size() > term.size()) return true;
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (said[i] != term[i]) return sound_alike(said[i], term[i]);
  }
  return false;
}

// Whether a near miss may change the window's letters: a recogniser that writes a name, a
// figure or an acronym heard it as one, so it is no mishearing of a term. Never a word taken
// for a name ("Jiri" is no "Jira", "Mr Decker" no "Docker"), a word that may be a name for
// all the capital of a sentence's start says unless its letters are evidence enough ("Noda
// will confirm" stays, "Churm is up" is mended), a word written as a name made an acronym
// ("Kai" is no "KPI" wherever it stands), a token with a figure ("P90" is no "P50", "S4" no
// "S3"), or an all-capitals window made another acronym ("SAML" is no "SAM").
bool may_change_letters(const PreparedTerm& p, std::vector<Word>& words, std::size_t start, std::size_t w,
                        std::size_t d, const detail::SpellingDictionary& dictionary) {
  bool letters = false;
  bool all_caps = true;
  for (std::size_t j = start; j < start + w; ++j) {
    const WordForm& f = *words[j].form;
    if (f.has_digit || (f.name_case && p.all_caps) || is_name(words[j], dictionary)) return false;
    if (may_be_a_name(words[j], dictionary) && !(w == p.term.word_count && strong_by_letters(p, words[j], j - start, d))) {
      return false;
    }
    if (!f.has_letter) continue;
    letters = true;
    all_caps = all_caps && f.all_caps;
  }
  return !(p.all_caps && letters && all_caps);
}

// True when the window holds a short common word beside the term's own words: a word such
// as "a" or "the" is never part of a mishearing ("a café" is no "ACV").
bool takes_in_a_short_word(const PreparedTerm& p, const std::vector<Word>& words, std::size_t start, std::size_t w) {
  for (std::size_t j = start; j < start + w; ++j) {
    const WordForm& f = *words[j].form;
    if (f.lower_cp.size() > 3 || !f.listed_common) continue;
    bool own = false;
    for (const auto& term_word : p.words) {
      for (auto part : hyphen_parts(term_word)) own = own || part == f.lower_core;
    }
    if (!own) return true;
  }
  return false;
}

// Whether a window within reach of the term is a near miss of it that may be mended.
bool is_mendable_near_miss(const PreparedTerm& p, const WindowStats& st, std::size_t w, std::size_t start,
                           std::size_t longest, std::size_t allowed, SegmentScan& scan, std::size_t& distance) {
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
  if (d >= 1 && !may_change_letters(p, words, start, w, d, scan.dictionary)) return false;
  if (d >= 1) {
    // A word of one or two letters is too short to tell a slip from another word ("da" is no
    // "NDA"), and a short common word is never part of one.
    if (st.squeezed_chars < 3 || takes_in_a_short_word(p, words, start, w)) return false;
    // A compound the recogniser wrote with its hyphen was heard as one: only a one-letter slip
    // in it is mended ("trade-of", "follow-op"), never another word ("blue-grey").
    if (st.has_joiner && d > 1) return false;
  }
  distance = d;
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
// `distance` is set to the window's edit distance to the term.
bool replaces(const PreparedTerm& p, std::size_t w, std::size_t start, SegmentScan& scan, std::size_t& distance) {
  const WindowStats& st = scan.stat(w, start);
  bool case_fix = false;
  std::size_t longest = 0;
  std::size_t allowed = 0;
  distance = 0;
  if (!within_reach(p, st, w, scan.words, start, case_fix, longest, allowed)) return false;
  if (case_fix && w == 1 && !keeps_a_word_as_written(p, *scan.words[start].form, scan.words[start].edges.core,
                                                     scan.dictionary)) {
    return false;
  }
  if (!keeps_ordinary_words(p, st, w, scan.words, start)) return false;
  return case_fix || is_mendable_near_miss(p, st, w, start, longest, allowed, scan, distance);
}

}  // namespace

void find_replacements(SegmentScan& scan, std::vector<Found>& found) {
  found.clear();
  const std::size_t n = scan.words.size();
  std::size_t d = 0;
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
          if (replaces(scan.index.terms[t], w, start, scan, d)) found.push_back({t, false, start, w, d});
        }
        if (st.all_common) continue;
        for (uint32_t t : candidates.wider) {
          if (replaces(scan.index.terms[t], w, start, scan, d)) found.push_back({t, true, start, w, d});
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
          if (replaces(p, w, start, scan, d)) found.push_back({t, wider, start, w, d});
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
          if (replaces(p, w, start, scan, d)) found.push_back({place.term, false, start, w, d});
        }
      }
    }
  }
}

}  // namespace tw::pipeline::detail
