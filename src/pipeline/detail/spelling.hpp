// English spelling for the vocabulary correction: Hunspell with Debian's en_US dictionary
// (package hunspell-en-us), taught the personas' vocabulary words and their inflections.
#pragma once

#include "pipeline/vocabulary.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

class Hunspell;

namespace tw::pipeline::detail {

class SpellingDictionary {
 public:
  // An unloaded dictionary.
  SpellingDictionary();
  // Reads `<base>.aff` and `<base>.dic` and adds every word of `extra_terms` (split at white
  // space) with the plural, possessive, past and -ing endings of an ordinary noun, and the
  // verb forms those endings miss ("onboards" of "onboarding", "upsold", "specced"). When a
  // file is missing or unreadable the dictionary is left unloaded.
  SpellingDictionary(const std::filesystem::path& base, std::span<const std::string_view> extra_terms);
  ~SpellingDictionary();
  SpellingDictionary(const SpellingDictionary&) = delete;
  SpellingDictionary& operator=(const SpellingDictionary&) = delete;

  bool loaded() const { return hunspell_ != nullptr; }

  // True when the dictionary accepts `word` as written, with English letter case: "Sam",
  // "API" and "Blockers" are spelled, "sam" and "api" are not. False when not loaded. Safe
  // to call from several threads at once (Hunspell itself is not).
  bool spelled(std::string_view word) const;

  // True when English itself accepts `word` as written, the added vocabulary aside: "Sam",
  // "linear" and "SOW" are English, "JIRA" and "salesforce" are not. False when not loaded.
  bool english_as_written(std::string_view word) const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Hunspell> hunspell_;
  std::unordered_set<std::string> vocabulary_lower_;  // the added words, lowercased
  std::unordered_set<std::string> english_forms_;     // their case forms English accepts
};

// English verbs whose past is not made with an ending, which a vocabulary word built on one
// shares ("upsell": "upsold").
struct IrregularVerb {
  std::string_view verb, past, participle;
};
std::span<const IrregularVerb> irregular_verbs();

// Where the system's en_US dictionary lives on Debian.
inline constexpr std::string_view kEnglishDictionaryBase = "/usr/share/hunspell/en_US";

// The en_US dictionary with every persona's vocabulary, loaded on first use by whichever
// thread gets there first and kept for the life of the process. A dictionary that cannot be
// loaded logs one warning.
const SpellingDictionary& english_dictionary();

// apply_vocab_corrections with the given dictionary in place of english_dictionary().
VocabCorrected apply_vocab_corrections_with(std::vector<TranscriptSegment> segments,
                                            const std::vector<std::string>& terms,
                                            const SpellingDictionary& dictionary);

}  // namespace tw::pipeline::detail
