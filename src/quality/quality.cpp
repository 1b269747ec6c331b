// Transcript quality scoring.
#include "quality/quality.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tw::quality {

namespace {
constexpr std::string_view kTarget = "tallywick_lib::quality";

struct Range {
  char32_t first;
  char32_t last;
};
constexpr std::array<Range, 9> kNonLatinBlocks = {{
    {0x0370, 0x03FF},  // Greek and Coptic
    {0x0600, 0x06FF},  // Arabic
    {0x0900, 0x097F},  // Devanagari
    {0x0D80, 0x0DFF},  // Sinhala
    {0x0E00, 0x0EFF},  // Thai and Lao
    {0x0F00, 0x0FFF},  // Tibetan
    {0x1000, 0x109F},  // Myanmar
    {0x1400, 0x167F},  // Unified Canadian Aboriginal Syllabics
    {0x4E00, 0x9FFF},  // CJK Unified Ideographs
}};

bool in_non_latin_block(char32_t cp) {
  return std::any_of(kNonLatinBlocks.begin(), kNonLatinBlocks.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

bool is_latin_letter(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0x00C0 && cp <= 0x024F);
}

// 100 × share, rounded to nearest with ties to even, without decimals.
std::string percent(double share) { return fmt::format("{:.0f}", std::nearbyint(share * 100.0)); }

template <typename F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = text::decode_at(s, pos);
    f(c.cp);
    pos = c.end;
  }
}

std::size_t count_non_ws(std::string_view s) {
  std::size_t n = 0;
  for_each_char(s, [&](char32_t cp) { n += text::is_white_space(cp) ? 0 : 1; });
  return n;
}

std::string delete_ascii_punctuation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!text::is_ascii_punctuation(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> sentences_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.' || s[i] == '!' || s[i] == '?' || s[i] == '\n') {
      const auto piece = text::trim(s.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

double repetition_check(std::string_view full, const std::vector<records::TranscriptSegment>& segments,
                        std::vector<std::string>& issues) {
  const bool by_segments = !segments.empty();
  std::vector<std::string> normalized;
  if (by_segments) {
    normalized.reserve(segments.size());
    for (const auto& s : segments) normalized.push_back(normalize_for_repetition(s.text));
  } else {
    for (const auto& sentence : sentences_of(full)) normalized.push_back(normalize_for_repetition(sentence));
  }
  const std::size_t units = normalized.size();
  if (units < 2) return 0.0;
  std::size_t repeated = 0;
  std::size_t i = 0;
  while (i < units) {
    const auto& current = normalized[i];
    if (current.empty()) {
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < units && normalized[i + run] == current) ++run;
    if (run >= 2) {
      const auto preview = text::first_chars(current, 60);
      issues.push_back(by_segments
                           ? fmt::format("Repetition detected: \"{}\" repeated {} consecutive times", preview, run)
                           : fmt::format("Text repetition detected: \"{}\" repeated {} times", preview, run));
      repeated += run;
      i += run;
    } else {
      ++i;
    }
  }
  return std::min(static_cast<double>(repeated) / static_cast<double>(units), 1.0);
}

double scattered_check(const std::vector<records::TranscriptSegment>& segments, std::vector<std::string>& issues) {
  if (segments.size() < 6) return 0.0;
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& s : segments) {
    auto normalized = normalize_for_repetition(s.text);
    if (text::count_words(normalized) >= 3) ++counts[std::move(normalized)];
  }
  std::size_t phrases = 0;
  std::size_t affected = 0;
  for (const auto& [phrase, count] : counts) {
    if (count >= 2) {
      ++phrases;
      affected += count;
    }
  }
  if (phrases < 4) return 0.0;
  issues.push_back(fmt::format(
      "Scattered repetition: {} distinct phrases each repeated 2+ times ({}/{} segments affected)", phrases,
      affected, segments.size()));
  return std::min(static_cast<double>(affected) / static_cast<double>(segments.size()) * 0.8, 0.5);
}

double script_check(std::string_view full, std::string_view language, std::vector<std::string>& issues) {
  const std::string lang = text::to_lower(language);
  bool run = lang.starts_with("en");
  if (lang.empty() || lang == "auto") {
    std::size_t letters = 0;
    std::size_t latin = 0;
    for_each_char(full, [&](char32_t cp) {
      if (text::is_alphabetic(cp)) {
        ++letters;
        if (is_latin_letter(cp)) ++latin;
      }
    });
    run = letters == 0 || static_cast<double>(latin) / static_cast<double>(letters) > 0.5;
  }
  if (!run) return 0.0;
  std::size_t total = 0;
  std::size_t in_block = 0;
  for_each_char(full, [&](char32_t cp) {
    if (text::is_white_space(cp)) return;
    ++total;
    if (in_non_latin_block(cp)) ++in_block;
  });
  if (total == 0) return 0.0;
  const double share = static_cast<double>(in_block) / static_cast<double>(total);
  if (!(share > 0.15)) return 0.0;
  issues.push_back(
      fmt::format("Unicode garbage detected: {}% of characters are in non-Latin scripts", percent(share)));
  if (share >= 0.8) return 0.8;
  if (share >= 0.5) return 0.6;
  return 0.4;
}

double filler_check(std::string_view full, std::vector<std::string>& issues) {
  const double scale = std::clamp(200.0 / static_cast<double>(text::count_words(full)), 0.5, 2.0);
  const std::string lowered = text::to_lower(full);
  double sum = 0.0;
  for (const auto& row : TEMPLATE_FILLER_PHRASES) {
    std::size_t count = 0;
    for (std::size_t pos = lowered.find(row.phrase); pos != std::string::npos;
         pos = lowered.find(row.phrase, pos + row.phrase.size())) {
      ++count;
    }
    const bool fires = row.weight >= 0.2 ? count >= 1 : count >= 2;
    if (!fires) continue;
    issues.push_back(fmt::format("Template filler detected: \"{}\" appears {} times", row.phrase, count));
    sum += row.weight * static_cast<double>(count) * scale;
  }
  return std::min(sum, 0.8);
}

double phrase_loop_check(std::string_view full, std::vector<std::string>& issues) {
  const auto words = text::split_words(full);
  if (words.size() < 20) return 0.0;
  // Words are compared by id: equal cleaned words share one id; id 0 is the empty word.
  std::vector<std::string> cleaned_text;
  std::unordered_map<std::string, std::size_t> ids;
  cleaned_text.push_back("");
  ids.emplace("", 0);
  std::vector<std::size_t> cleaned;
  cleaned.reserve(words.size());
  for (auto w : words) {
    auto c = delete_ascii_punctuation(text::to_lower(w));
    auto [it, inserted] = ids.emplace(c, cleaned_text.size());
    if (inserted) cleaned_text.push_back(std::move(c));
    cleaned.push_back(it->second);
  }
  const std::size_t total = cleaned.size();
  double best = 0.0;
  for (std::size_t n = 1; n <= 12; ++n) {
    const std::size_t minimum = n <= 2 ? 8 : 5;
    if (total < n * minimum) continue;
    std::size_t i = 0;
    while (i + 2 * n <= total) {
      bool all_empty = true;
      for (std::size_t k = 0; k < n && all_empty; ++k) all_empty = cleaned[i + k] == 0;
      if (all_empty) {
        ++i;
        continue;
      }
      std::size_t repeats = 1;
      for (std::size_t j = i + n; j + n <= total; j += n) {
        if (!std::equal(cleaned.begin() + static_cast<std::ptrdiff_t>(i),
                        cleaned.begin() + static_cast<std::ptrdiff_t>(i + n),
                        cleaned.begin() + static_cast<std::ptrdiff_t>(j))) {
          break;
        }
        ++repeats;
      }
      if (repeats >= minimum) {
        const double ratio =
            std::min(static_cast<double>(n * repeats) / static_cast<double>(total), 1.0);
        const double severity = std::min(ratio * 0.9, 0.8);
        if (severity > best) {
          std::string phrase;
          for (std::size_t k = 0; k < n; ++k) {
            if (k > 0) phrase.push_back(' ');
            phrase.append(cleaned_text[cleaned[i + k]]);
          }
          drop_phrase_loop_issues(issues);
          issues.push_back(fmt::format(
              "Phrase loop detected: \"{}\" repeated {} consecutive times (phrase length {} words)",
              text::first_chars(phrase, 80), repeats, n));
          best = severity;
        }
        i += repeats * n;
      } else {
        ++i;
      }
    }
  }
  return best;
}

bool is_parenthetical(std::string_view s) {
  const auto t = text::trim(s);
  return !t.empty() && t.front() == '(' && t.back() == ')';
}

double parenthetical_check(const std::vector<records::TranscriptSegment>& segments, std::vector<std::string>& issues) {
  if (segments.size() < 3) return 0.0;
  const auto count = static_cast<std::size_t>(
      std::count_if(segments.begin(), segments.end(), [](const auto& s) { return is_parenthetical(s.text); }));
  const double share = static_cast<double>(count) / static_cast<double>(segments.size());
  if (count < 3 || !(share > 0.4)) return 0.0;
  issues.push_back(fmt::format("Parenthetical annotations: {}/{} segments are audio/music descriptions", count,
                               segments.size()));
  return std::min(share * 0.9, 0.7);
}

double punctuation_check(std::string_view full, const std::vector<records::TranscriptSegment>& segments,
                         std::vector<std::string>& issues) {
  if (!segments.empty()) {
    std::size_t count = 0;
    for (const auto& s : segments) {
      if (!text::trim(s.text).empty() && normalize_for_repetition(s.text).empty()) ++count;
    }
    const double share = static_cast<double>(count) / static_cast<double>(segments.size());
    if (count < 5 || !(share >= 0.3)) return 0.0;
    issues.push_back(fmt::format(
        "Punctuation-only spam: {}/{} segments contain no actual words (likely whisper hallucination on silence)",
        count, segments.size()));
    return std::min(share * 1.1, 0.9);
  }
  std::size_t total = 0;
  std::size_t punctuation = 0;
  for_each_char(full, [&](char32_t cp) {
    if (text::is_white_space(cp)) return;
    ++total;
    if (text::is_ascii_punctuation(cp)) ++punctuation;
  });
  if (total < 20 || punctuation < 20) return 0.0;
  const double share = static_cast<double>(punctuation) / static_cast<double>(total);
  if (!(share >= 0.4)) return 0.0;
  issues.push_back(
      fmt::format("Punctuation-only spam: {}% of non-whitespace characters are pure punctuation", percent(share)));
  return std::min(share * 1.1, 0.9);
}

}  // namespace

// Rows 12 and 13 are the host names of a community subtitling site and of a speaker's
// website, both emitted as subtitle credits on silent audio.
const std::array<FillerPhrase, 48> TEMPLATE_FILLER_PHRASES = {{
    {"[blank_audio]", 0.25},
    {"[no audio]", 0.25},
    {"[background conversations]", 0.25},
    {"[background noise]", 0.25},
    {"[inaudible]", 0.2},
    {"<inaudible>", 0.2},
    {"thank you for watching", 0.25},
    {"thanks for watching", 0.25},
    {"subscribe to my channel", 0.25},
    {"please subscribe", 0.25},
    {"\xE0\xA5\x90", 0.25},
    {"amara.org", 0.25},
    {"mooji.org", 0.25},
    {"subtitles by", 0.25},
    {"[music playing]", 0.2},
    {"[music]", 0.2},
    {"[applause]", 0.2},
    {"[laughter]", 0.2},
    {"[silence]", 0.2},
    {"[chuckles]", 0.2},
    {"[clears throat]", 0.2},
    {"(speaking in foreign language)", 0.15},
    {"speaking in foreign language", 0.15},
    {"(audience member speaking in foreign language)", 0.15},
    {"(speaking in a foreign language)", 0.15},
    {"(speaks in foreign language)", 0.15},
    {"(audience member speaking)", 0.15},
    {"(audience chattering)", 0.15},
    {"(chattering)", 0.15},
    {"(crowd noise)", 0.15},
    {"(crowd chattering)", 0.15},
    {"(people chattering)", 0.15},
    {"(keyboard clicking)", 0.15},
    {"(typing)", 0.15},
    {"(coughing)", 0.15},
    {"(sighs)", 0.15},
    {"(laughter)", 0.15},
    {"(clears throat)", 0.15},
    {"(mumbling)", 0.15},
    {"(inaudible)", 0.15},
    {"(background conversations)", 0.15},
    {"(upbeat music)", 0.15},
    {"(dramatic music)", 0.15},
    {"(gentle piano music)", 0.15},
    {"(music playing)", 0.15},
    {"(music)", 0.15},
    {"(silence)", 0.15},
    {"(applause)", 0.1},
}};

std::string normalize_for_repetition(std::string_view value) {
  return text::collapse_whitespace(delete_ascii_punctuation(text::to_lower(text::trim(value))));
}

void drop_phrase_loop_issues(std::vector<std::string>& issues) {
  std::erase_if(issues, [](const std::string& issue) { return issue.starts_with("Phrase loop detected"); });
}

QualityReport assess_transcript_quality(std::string_view full, const std::vector<records::TranscriptSegment>& segments,
                                        std::string_view language) {
  QualityReport report;
  const std::size_t visible = count_non_ws(full);
  if (visible < 10) {
    report.issues.push_back(fmt::format("Transcript is empty or trivial ({} non-whitespace chars)", visible));
    report.score = 0.0;
    report.passed = false;
    log::warn(kTarget, "Transcript quality check FAILED: empty/trivial content", {{"score", 0.0}});
    return report;
  }
  auto& issues = report.issues;
  const double repetition = repetition_check(full, segments, issues);
  const double scattered = scattered_check(segments, issues);
  const double script = script_check(full, language, issues);
  const double filler = filler_check(full, issues);
  const double loop = phrase_loop_check(full, issues);
  const double parenthetical = parenthetical_check(segments, issues);
  const double punctuation = punctuation_check(full, segments, issues);

  double score = 1.0;
  for (double penalty : {repetition, scattered, script, filler, loop, parenthetical, punctuation}) score -= penalty;
  report.score = std::clamp(score, 0.0, 1.0);
  report.passed = report.score >= 0.5;
  if (report.passed) {
    log::info(kTarget, "Transcript quality check passed", {{"score", report.score}});
  } else {
    log::warn(kTarget, "Transcript quality check FAILED", {{"score", report.score}, {"issues", debug_list(issues)}});
  }
  return report;
}

}  // namespace tw::quality
