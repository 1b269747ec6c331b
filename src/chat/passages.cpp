// The transcript's speech as timed lines, and the lines given for one question.
#include "chat/chat.hpp"

#include "common/text.hpp"
#include "storage/passage_search.hpp"
#include "summary/extractor.hpp"
#include "summary/llm.hpp"
#include "summary/transcript_notices.hpp"

#include <algorithm>
#include <set>

namespace tw::chat {
namespace {

// The best lines an answer names (its sources, the quotes of an extractive answer).
constexpr std::size_t kBestLines = 5;
// A row of its own marks where lines are left out.
constexpr std::string_view kGapRow = "…";

// What one line takes of a budget: its row and the line feed after it, and the gap row that
// may come before it.
std::size_t line_cost(const SpeechLine& line) { return line.formatted().size() + 1 + kGapRow.size() + 1; }

// The words of speech in a segment's text, the notices left out.
std::string segment_speech(std::string_view text) {
  std::vector<std::string_view> speech;
  const auto pieces = summary::transcript_pieces(text);
  for (const auto& piece : pieces) {
    if (piece.kind == summary::TranscriptPiece::Kind::Speech) speech.push_back(text::trim(piece.text));
  }
  return text::collapse_whitespace(text::join(speech, " "));
}

}  // namespace

std::string SpeechLine::formatted() const {
  if (!start_secs) return text;
  return "[" + summary::transcript_clock(*start_secs) + "] " + speaker + ": " + text;
}

std::vector<SpeechLine> speech_lines(const records::Transcript& transcript) {
  std::vector<SpeechLine> out;
  for (const auto& segment : transcript.segments) {
    std::string words = segment_speech(segment.text);
    if (text::trim(words).empty()) continue;
    out.push_back({segment.start_secs, std::string(summary::transcript_speaker(segment.speaker_label)),
                   std::string(text::trim(words))});
  }
  if (!out.empty() || !transcript.segments.empty()) return out;
  // A transcript stored without segments has no times: its sentences are its lines.
  for (auto& sentence : summary::split_sentences(summary::speech_only(transcript.content))) {
    out.push_back({std::nullopt, std::string(), std::move(sentence)});
  }
  return out;
}

std::vector<std::string> question_terms(std::string_view question) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string word;
  const auto close_word = [&] {
    std::string lower = text::to_lower(word);
    word.clear();
    if (lower.size() < 2 || summary::is_stop_word(lower) || !seen.insert(lower).second) return;
    out.push_back(std::move(lower));
  };
  std::size_t pos = 0;
  while (pos < question.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(question, pos);
    if (text::is_alphanumeric(cp)) {
      word.append(question.substr(at, pos - at));
    } else if (!word.empty()) {
      close_word();
    }
  }
  if (!word.empty()) close_word();
  return out;
}

std::expected<PassageChoice, std::string> choose_passages(const std::vector<SpeechLine>& lines,
                                                          const std::vector<std::string>& terms,
                                                          std::size_t budget_bytes) {
  PassageChoice choice;
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  std::size_t total = 0;
  for (const auto& line : lines) {
    texts.push_back(line.text);
    total += line_cost(line);
  }
  auto ranked = storage::rank_passages(texts, terms);
  if (!ranked) return std::unexpected(ranked.error().message());
  choice.matched = !ranked->empty();
  for (std::size_t i = 0; i < ranked->size() && i < kBestLines; ++i) choice.best.push_back((*ranked)[i].index);
  std::sort(choice.best.begin(), choice.best.end());

  if (total <= budget_bytes) {
    choice.whole = true;
    for (std::size_t i = 0; i < lines.size(); ++i) choice.lines.push_back(i);
    return choice;
  }

  std::vector<bool> taken(lines.size(), false);
  std::size_t used = 0;
  const auto take = [&](std::size_t i) {
    if (i >= lines.size() || taken[i]) return;
    const std::size_t cost = line_cost(lines[i]);
    if (used + cost > budget_bytes) return;
    taken[i] = true;
    used += cost;
  };
  if (choice.matched) {
    // The best lines first, then each one's neighbours for what led to it and followed.
    for (const auto& r : *ranked) take(r.index);
    for (const auto& r : *ranked) {
      if (r.index > 0) take(r.index - 1);
      take(r.index + 1);
    }
  } else {
    // Nothing shares a word with the question ("Summarize the meeting."): an even spread.
    const std::size_t stride = std::max<std::size_t>(1, (total + budget_bytes - 1) / budget_bytes);
    for (std::size_t i = 0; i < lines.size(); i += stride) take(i);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (taken[i]) choice.lines.push_back(i);
  }
  return choice;
}

std::string passages_text(const std::vector<SpeechLine>& lines, const PassageChoice& choice) {
  std::string out;
  std::optional<std::size_t> previous;
  for (std::size_t i : choice.lines) {
    if (!out.empty()) out.push_back('\n');
    if ((previous && i != *previous + 1) || (!previous && i != 0)) {
      out.append(kGapRow);
      out.push_back('\n');
    }
    out.append(lines[i].formatted());
    previous = i;
  }
  if (previous && *previous + 1 != lines.size()) {
    out.push_back('\n');
    out.append(kGapRow);
  }
  return out;
}

}  // namespace tw::chat
