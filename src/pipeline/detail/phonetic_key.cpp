// The phonetic key that matches a far miss of a vocabulary term by its sound: each letter's
// rule in one table, with the few that hang on their neighbours as small functions.
#include "pipeline/detail/vocab_shared.hpp"

#include <array>

namespace tw::pipeline {

namespace detail {

namespace {

// The lowercase letters of a word, with '\0' past either end.
struct Letters {
  std::string_view s;
  char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
};

// A letter whose code hangs on more than the next letter: it writes to `key` and answers
// how many letters it takes.
using ContextRule = std::size_t (*)(const Letters& w, std::size_t i, std::string& key);

struct LetterRule {
  std::string_view code;         // written by default ("" = silent)
  char absorbs = '\0';           // a next letter taken in with it: a doubled letter, the u of "qu"
  std::string_view with_h = {};  // written for the letter and a next h, which it takes in ("ch", "ph")
  std::string_view soft = {};    // written before e, i or y ("ce", "ci")
  bool shushed = false;          // X before "io" or "ia" ("sion", "tion")
  bool before_vowel = false;     // written only before a vowel ("w", "y")
  char silent_after = '\0';      // silent after this letter ("ck")
  ContextRule context = nullptr; // the whole rule, when the fields above cannot say it
};

// Silent in "mb" followed by another b.
std::size_t b_rule(const Letters& w, std::size_t i, std::string& key) {
  if (!(i > 0 && w.at(i - 1) == 'm' && w.at(i + 1) == 'b')) key.push_back('P');
  return 1;
}

// J in "dge", "dgi", "dgy" (the g taken in), else T.
std::size_t d_rule(const Letters& w, std::size_t i, std::string& key) {
  if (w.at(i + 1) == 'g' && is_eiy(w.at(i + 2))) {
    key.push_back('J');
    return 2;
  }
  key.push_back('T');
  return 1;
}

// J before e, i or y; "gh" is K only at the end or before a vowel; silent before n; else K.
std::size_t g_rule(const Letters& w, std::size_t i, std::string& key) {
  const char next = w.at(i + 1);
  if (is_eiy(next)) {
    key.push_back('J');
    return 1;
  }
  if (next == 'h') {
    if (i + 2 >= w.s.size() || is_vowel(w.at(i + 2))) key.push_back('K');
    return 2;
  }
  if (next != 'n') key.push_back('K');
  return 1;
}

// H only between a consonant (or the start) and a vowel.
std::size_t h_rule(const Letters& w, std::size_t i, std::string& key) {
  const char prev = i > 0 ? w.at(i - 1) : '\0';
  if (is_vowel(w.at(i + 1)) && !is_vowel(prev)) key.push_back('H');
  return 1;
}

constexpr std::array<LetterRule, 26> kLetterRules = {{
    /* a */ {""},
    /* b */ {.code = "", .context = b_rule},
    /* c */ {.code = "K", .with_h = "X", .soft = "S"},
    /* d */ {.code = "", .context = d_rule},
    /* e */ {""},
    /* f */ {"F", 'f'},
    /* g */ {.code = "", .context = g_rule},
    /* h */ {.code = "", .context = h_rule},
    /* i */ {""},
    /* j */ {"J"},
    /* k */ {.code = "K", .silent_after = 'c'},
    /* l */ {"L", 'l'},
    /* m */ {"M", 'm'},
    /* n */ {"N", 'n'},
    /* o */ {""},
    /* p */ {.code = "P", .absorbs = 'p', .with_h = "F"},
    /* q */ {"K", 'u'},
    /* r */ {"R", 'r'},
    /* s */ {.code = "S", .absorbs = 's', .with_h = "X", .shushed = true},
    /* t */ {.code = "T", .absorbs = 't', .with_h = "0", .shushed = true},
    /* u */ {""},
    /* v */ {"F"},
    /* w */ {.code = "W", .before_vowel = true},
    /* x */ {"KS"},
    /* y */ {.code = "Y", .before_vowel = true},
    /* z */ {"S", 'z'},
}};

// Writes the code of the letter at `i` by its rule and answers how many letters it takes.
std::size_t apply_letter_rule(const Letters& w, std::size_t i, std::string& key) {
  const LetterRule& rule = kLetterRules[static_cast<std::size_t>(w.at(i) - 'a')];
  if (rule.context) return rule.context(w, i, key);
  const char prev = i > 0 ? w.at(i - 1) : '\0';
  const char next = w.at(i + 1);
  if (!rule.soft.empty() && is_eiy(next)) {
    key.append(rule.soft);
    return 1;
  }
  if (!rule.with_h.empty() && next == 'h') {
    key.append(rule.with_h);
    return 2;
  }
  if (rule.shushed && next == 'i' && (w.at(i + 2) == 'o' || w.at(i + 2) == 'a')) {
    key.push_back('X');
    return 1;
  }
  if (rule.before_vowel && !is_vowel(next)) return 1;
  if (rule.silent_after != '\0' && prev == rule.silent_after) return 1;
  key.append(rule.code);
  return rule.absorbs != '\0' && next == rule.absorbs ? 2 : 1;
}

// Silent first letters: "ae", "gn", "kn", "pn", "wr" (and "ee") begin with their second.
constexpr std::array<std::string_view, 6> kSilentStarts = {"ae", "ee", "gn", "kn", "pn", "wr"};

}  // namespace

}  // namespace detail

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
  std::size_t start = 0;
  for (std::string_view pair : detail::kSilentStarts) {
    if (letters.starts_with(pair)) {
      start = 1;
      break;
    }
  }
  const detail::Letters word{letters};
  for (std::size_t i = start; i < letters.size();) {
    if (i != start && key.size() >= 6) break;
    if (i == 0 && detail::is_vowel(letters[i])) {
      key.push_back('A');
      ++i;
      continue;
    }
    i += detail::apply_letter_rule(word, i, key);
  }
  return key;
}

}  // namespace tw::pipeline
