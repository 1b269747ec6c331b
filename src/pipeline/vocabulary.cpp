// Vocabulary correction: each segment's sliding word windows matched against the prepared
// terms by case, bounded edit distance and phonetic key (near misses only where a word is
// misspelled), and the replacements applied in the terms' order.
#include "pipeline/vocabulary.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "pipeline/detail/spelling.hpp"
#include "pipeline/detail/vocab_shared.hpp"

#include <algorithm>

namespace tw::pipeline {

namespace detail {

namespace {

constexpr std::string_view kVocabularyTarget = "tallywick_lib::pipeline::vocab_correction";

// The replacements taken in the order of the terms, window sizes and starts; a window with a
// word that an earlier one took, or that another term matches more closely, is passed over.
std::vector<VocabReplacement> take_in_term_order(const TermIndex& index, const std::vector<Word>& words,
                                                 std::vector<Found>& found, std::vector<unsigned char>& taken) {
  std::sort(found.begin(), found.end());
  taken.assign(words.size(), 0);
  std::vector<VocabReplacement> replacements;
  for (const auto& f : found) {
    const PreparedTerm& p = index.terms[f.term];
    // A window that another term's replacement matches more closely is that term's ("pull
    // requst" is "pull request", not "pull REST").
    const bool closer_elsewhere = std::any_of(found.begin(), found.end(), [&](const Found& g) {
      return g.term != f.term && g.distance < f.distance && g.start < f.start + f.size && f.start < g.start + g.size;
    });
    if (closer_elsewhere) continue;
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
  // A name said inside a sentence anywhere in the transcript is that name at the start of
  // one too.
  if (dictionary.loaded()) {
    for (const auto& segment : segments) {
      read_words(segment.text, index, forms, scan.words);
      note_names(scan.words, dictionary);
    }
    note_lowercase_use(forms);
  }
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
