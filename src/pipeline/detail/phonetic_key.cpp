// The phonetic key that matches a far miss of a vocabulary term by its sound.
#include "pipeline/detail/vocab_pieces.hpp"

namespace tw::pipeline {

using detail::is_eiy;
using detail::is_vowel;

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

}  // namespace tw::pipeline
