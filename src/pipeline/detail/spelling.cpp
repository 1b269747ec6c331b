// The spelling dictionary behind the vocabulary correction's guard against rewriting
// correctly spelled speech.
#include "pipeline/detail/spelling.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "persona/persona.hpp"

#include <hunspell/hunspell.hxx>

#include <fstream>
#include <string>
#include <vector>

namespace tw::pipeline::detail {

namespace {

constexpr std::string_view kTarget = "tallywick_lib::pipeline::vocab_correction";

// A dictionary noun whose endings (-s, -'s, -ed, -ing) the added vocabulary words take on,
// so "standups", "refactored" and "APIs" are spelled once "standup", "refactor" and "API"
// are known.
constexpr const char* kInflectionModel = "ticket";

bool readable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

}  // namespace

SpellingDictionary::SpellingDictionary(const std::filesystem::path& base,
                                       std::span<const std::string_view> extra_terms) {
  auto aff = base;
  aff += ".aff";
  auto dic = base;
  dic += ".dic";
  if (!readable(aff) || !readable(dic)) return;
  hunspell_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
  const bool model_known = hunspell_->spell(std::string(kInflectionModel));
  for (auto term : extra_terms) {
    for (auto word : text::split_words(term)) {
      const std::string w(word);
      if (model_known) {
        hunspell_->add_with_affix(w, kInflectionModel);
      } else {
        hunspell_->add(w);
      }
    }
  }
}

SpellingDictionary::SpellingDictionary() = default;
SpellingDictionary::~SpellingDictionary() = default;

bool SpellingDictionary::spelled(std::string_view word) const {
  if (!hunspell_) return false;
  const std::string w(word);
  std::lock_guard lock(mutex_);
  return hunspell_->spell(w);
}

namespace {

std::vector<std::string_view> persona_terms() {
  std::vector<std::string_view> terms;
  for (const auto& p : persona::persona_registry()) {
    terms.insert(terms.end(), p.vocabulary_terms.begin(), p.vocabulary_terms.end());
  }
  return terms;
}

}  // namespace

const SpellingDictionary& english_dictionary() {
  static const SpellingDictionary dictionary(std::filesystem::path(kEnglishDictionaryBase), persona_terms());
  static const bool reported = [] {
    if (!dictionary.loaded()) {
      log::warn(kTarget, "English spelling dictionary not found: vocabulary correction makes case fixes and joins only",
                {{"path", std::string(kEnglishDictionaryBase) + ".dic"}});
    }
    return true;
  }();
  (void)reported;
  return dictionary;
}

}  // namespace tw::pipeline::detail
