// The words of a transcript segment for the vocabulary correction: their edges, whether
// they are common English words, what their cores give, and the sums of their windows.
#include "pipeline/detail/vocab_shared.hpp"

#include "common/text.hpp"
#include "pipeline/detail/common_words.hpp"

namespace tw::pipeline {

namespace detail {

namespace {

bool is_consonant(char c) { return c >= 'a' && c <= 'z' && !is_vowel(c); }

}  // namespace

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
    // A verb that ends in a consonant and "e" drops it ("price": "pricing"), so "priceing" is
    // a misspelling of it, not its form.
    const std::string_view stem = w.substr(0, n - 3);
    if (!(stem.size() >= 2 && stem.back() == 'e' && is_consonant(stem[stem.size() - 2]))) add(stem);
    add(w.substr(0, n - 3), "e");
    undouble(w.substr(0, n - 3));
  }
  return out;
}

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

// True for a title written before a name, whose full stop ends no sentence.
bool is_title(std::string_view word) {
  for (std::string_view title : {"Mr.", "Mrs.", "Ms.", "Mx.", "Dr.", "Prof.", "St."}) {
    if (word == title) return true;
  }
  return false;
}

// The letters, figures and letter case of a word's core.
void read_letter_case(std::string_view core, WordForm& f) {
  std::size_t letters = 0;
  bool lowercase = false;
  bool first_capital = false;
  for (std::size_t pos = 0; pos < core.size();) {
    const auto c = text::decode_at(core, pos);
    if (text::is_alphabetic(c.cp)) {
      const std::string one(core.substr(c.begin, c.end - c.begin));
      const bool upper = text::to_lower(one) != one;
      const bool lower = text::upper_code_point(c.cp) != one;
      if (letters == 0) first_capital = upper;
      ++letters;
      lowercase = lowercase || lower;
    } else if (text::is_alphanumeric(c.cp)) {
      f.has_digit = true;
    }
    pos = c.end;
  }
  f.has_letter = letters > 0;
  f.capitalised = first_capital && lowercase;
  f.all_caps = letters >= 2 && !lowercase;
}

}  // namespace

}  // namespace detail

bool is_common_word(std::string_view word) {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> all(detail::COMMON_WORDS.begin(), detail::COMMON_WORDS.end());
    all.insert(detail::ORDINARY_WORDS.begin(), detail::ORDINARY_WORDS.end());
    return all;
  }();
  if (word.empty()) return false;
  for (const auto& base : detail::inflection_bases(word)) {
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

namespace detail {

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
      read_letter_case(word.edges.core, f);
    }
    word.form = &f;
    word.sentence_start =
        words.empty() || (ends_a_sentence(words.back().whole) && !is_title(words.back().whole));
    words.push_back(word);
  }
}

bool is_name(Word& word, const detail::SpellingDictionary& dictionary) {
  WordForm& f = *word.form;
  if (!f.capitalised || (word.sentence_start && !f.named_inside)) return false;
  if (!f.english) f.english = dictionary.english_as_written(word.edges.core);
  return !*f.english;
}

void note_names(std::vector<Word>& words, const detail::SpellingDictionary& dictionary) {
  for (Word& word : words) {
    if (!word.sentence_start && is_name(word, dictionary)) word.form->named_inside = true;
  }
}

void note_lowercase_use(std::unordered_map<std::string, WordForm>& forms) {
  for (auto& [core, f] : forms) {
    if (f.capitalised && core != f.lower_core) f.said_lowercase = forms.contains(f.lower_core);
  }
}

bool may_be_a_name(Word& word, const detail::SpellingDictionary& dictionary) {
  WordForm& f = *word.form;
  if (!word.sentence_start || !f.capitalised || f.said_lowercase || !dictionary.loaded()) return false;
  if (!f.english) f.english = dictionary.english_as_written(word.edges.core);
  return !*f.english;
}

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

}  // namespace detail

}  // namespace tw::pipeline
