// The spelling dictionary behind the vocabulary correction's guard against rewriting
// correctly spelled speech.
#include "pipeline/detail/spelling.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "persona/persona.hpp"

#include <hunspell/hunspell.hxx>

#include <algorithm>
#include <array>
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

bool is_lower_ascii_word(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool is_vowel_letter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// The verb forms of a lowercase vocabulary word that its noun endings miss: the verb of an
// "-ing" noun ("onboarding": "onboard", which then takes -s and -ed), the past of an
// irregular verb it ends with ("upsell": "upsold"), and the doubled consonant of a
// one-syllable word ("spec": "specced", "speccing").
struct VerbForms {
  std::vector<std::string> stems;  // take the regular endings
  std::vector<std::string> whole;  // words as they are
};

VerbForms verb_forms(std::string_view w, Hunspell& hunspell) {
  VerbForms out;
  const std::size_t n = w.size();
  if (n > 5 && w.ends_with("ing")) {
    const std::string stem(w.substr(0, n - 3));
    const std::string with_e = stem + "e";
    // "pricing" comes from "price", "onboarding" from "onboard".
    out.stems.push_back(!hunspell.spell(stem) && hunspell.spell(with_e) ? with_e : stem);
  }
  for (const auto& v : irregular_verbs()) {
    if (n > v.verb.size() + 1 && w.ends_with(v.verb)) {
      const std::string head(w.substr(0, n - v.verb.size()));
      out.whole.push_back(head + std::string(v.past));
      out.whole.push_back(head + std::string(v.participle));
    }
  }
  std::size_t vowels = 0;
  for (char c : w) vowels += is_vowel_letter(c) ? 1 : 0;
  if (n >= 3 && vowels == 1 && is_vowel_letter(w[n - 2]) && !is_vowel_letter(w[n - 3]) && !is_vowel_letter(w[n - 1]) &&
      w.find_first_of("wxy-") == std::string_view::npos) {
    const std::string doubled = std::string(w) + w.back();
    out.whole.push_back(doubled + "ed");
    out.whole.push_back(doubled + "ing");
  }
  return out;
}

std::string capitalized(std::string_view w) {
  std::string out(w);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string upper(std::string_view w) {
  std::string out(w);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::span<const IrregularVerb> irregular_verbs() {
  static constexpr std::array<IrregularVerb, 8> verbs = {{
      {"sell", "sold", "sold"},
      {"buy", "bought", "bought"},
      {"build", "built", "built"},
      {"run", "ran", "run"},
      {"write", "wrote", "written"},
      {"make", "made", "made"},
      {"take", "took", "taken"},
      {"break", "broke", "broken"},
  }};
  return verbs;
}

SpellingDictionary::SpellingDictionary(const std::filesystem::path& base,
                                       std::span<const std::string_view> extra_terms) {
  auto aff = base;
  aff += ".aff";
  auto dic = base;
  dic += ".dic";
  if (!readable(aff) || !readable(dic)) return;
  hunspell_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
  const bool model_known = hunspell_->spell(std::string(kInflectionModel));
  auto teach = [&](const std::string& w) {
    if (model_known) {
      hunspell_->add_with_affix(w, kInflectionModel);
    } else {
      hunspell_->add(w);
    }
  };
  // What English itself says of the vocabulary words in the letter cases they are written
  // in, before they are taught: "linear", "Sam" and "SOW" are English, "JIRA" is not.
  std::vector<std::string> words;
  for (auto term : extra_terms) {
    for (auto word : text::split_words(term)) words.emplace_back(word);
  }
  for (const auto& w : words) {
    const std::string lower = text::to_lower(w);
    vocabulary_lower_.insert(lower);
    for (const std::string& form : {std::string(w), lower, capitalized(lower), upper(lower)}) {
      if (hunspell_->spell(form)) english_forms_.insert(form);
    }
  }
  for (const auto& w : words) {
    teach(w);
    if (!is_lower_ascii_word(w)) continue;
    auto forms = verb_forms(w, *hunspell_);
    for (const auto& stem : forms.stems) teach(stem);
    for (const auto& whole : forms.whole) hunspell_->add(whole);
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

bool SpellingDictionary::english_as_written(std::string_view word) const {
  if (!hunspell_) return false;
  if (vocabulary_lower_.contains(text::to_lower(word))) return english_forms_.contains(std::string(word));
  return spelled(word);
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
