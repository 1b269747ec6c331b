// Splitting a stored transcript text into speech and the program's notices.
#include "summary/transcript_notices.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <array>

namespace tw::summary {
namespace {

// The warning sign opens every notice, with or without its emoji presentation selector.
constexpr std::array<std::string_view, 2> kOpeners = {"\u26A0\uFE0F [", "\u26A0 ["};
constexpr std::string_view kMissingLead = "Transcription missing ";
constexpr std::string_view kSpanEnd = " \u2014 ";

struct Opener {
  std::size_t at = std::string_view::npos;
  std::size_t bracket = 0;  // position of the "["
};

Opener next_opener(std::string_view text, std::size_t from) {
  Opener best;
  for (std::string_view o : kOpeners) {
    const std::size_t at = text.find(o, from);
    if (at < best.at) best = {at, at + o.size() - 1};
  }
  return best;
}

// One past the "]" that closes the notice whose "[" is at `bracket`. A notice quotes error
// texts that may hold brackets of their own, cut short ones included: when the brackets
// never balance, the last "]" before the next notice (or the text's end) closes it.
std::size_t notice_end(std::string_view text, std::size_t bracket) {
  int depth = 0;
  for (std::size_t i = bracket; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']' && --depth == 0) return i + 1;
  }
  const std::size_t limit = std::min(text.size(), next_opener(text, bracket + 1).at);
  const std::size_t last = text.substr(0, limit).rfind(']');
  return last != std::string_view::npos && last > bracket ? last + 1 : limit;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

void add_speech(std::vector<TranscriptPiece>& out, std::string_view speech, bool trim_front, bool trim_back) {
  while (trim_front && !speech.empty() && is_space(speech.front())) speech.remove_prefix(1);
  while (trim_back && !speech.empty() && is_space(speech.back())) speech.remove_suffix(1);
  if (!speech.empty()) out.push_back({TranscriptPiece::Kind::Speech, std::string(speech)});
}

}  // namespace

std::vector<TranscriptPiece> transcript_pieces(std::string_view text) {
  std::vector<TranscriptPiece> out;
  std::size_t pos = 0;
  bool after_notice = false;
  for (Opener o = next_opener(text, 0); o.at != std::string_view::npos; o = next_opener(text, pos)) {
    add_speech(out, text.substr(pos, o.at - pos), after_notice, true);
    const std::size_t end = notice_end(text, o.bracket);
    const std::string_view body = text.substr(o.bracket + 1, end - o.bracket - 1);
    if (body.starts_with(kMissingLead)) {
      std::string_view span = body.substr(kMissingLead.size());
      const std::size_t dash = span.find(kSpanEnd);
      span = dash == std::string_view::npos ? std::string_view() : span.substr(0, dash);
      out.push_back({TranscriptPiece::Kind::MissingPart, std::string(span)});
    } else {
      out.push_back({TranscriptPiece::Kind::OtherNotice, std::string(text.substr(o.at, end - o.at))});
    }
    pos = end;
    after_notice = true;
  }
  add_speech(out, text.substr(pos), after_notice, false);
  return out;
}

std::string speech_only(std::string_view text) {
  std::vector<std::string_view> speech;
  const auto pieces = transcript_pieces(text);
  for (const auto& p : pieces) {
    if (p.kind == TranscriptPiece::Kind::Speech) speech.push_back(p.text);
  }
  return text::join(speech, " ");
}

std::vector<std::string> missing_spans(std::string_view text) {
  std::vector<std::string> out;
  for (auto& p : transcript_pieces(text)) {
    if (p.kind == TranscriptPiece::Kind::MissingPart) out.push_back(std::move(p.text));
  }
  return out;
}

std::string missing_part_note(std::string_view span) {
  if (span.empty()) return "(A part of the recording is missing here: it could not be transcribed.)";
  return fmt::format("(The recording from {} is missing here: it could not be transcribed.)", span);
}

}  // namespace tw::summary
