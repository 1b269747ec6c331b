// Term preparation and the length index of the vocabulary correction, with the character
// measures they and the window match use (code points, edit distances, character classes).
#include "pipeline/detail/vocab_shared.hpp"

#include "common/text.hpp"

namespace tw::pipeline::detail {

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

uint64_t char_classes(const std::vector<char32_t>& cps) {
  uint64_t set = 0;
  for (char32_t c : cps) set |= uint64_t{1} << (c % 64);
  return set;
}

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

std::string without(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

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

namespace {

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

}  // namespace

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

}  // namespace tw::pipeline::detail
