// Fallback title, action item parsing and audio file choice.
#include "pipeline/meeting_text.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "pipeline/attribution.hpp"
#include "common/text.hpp"
#include "summary/transcript_notices.hpp"

#include <system_error>

namespace tw::pipeline {

namespace {
constexpr std::string_view kMeetingTextTarget = "tallywick_lib::pipeline::helpers";
constexpr std::size_t kTitleMaxBytes = 60;

bool is_lead_punct(char c) { return c == ',' || c == '.' || c == '!' || c == ' ' || c == '\t'; }

std::string_view strip_filler(std::string_view t) {
  for (auto phrase : TITLE_FILLER_PHRASES) {
    if (!text::ascii_istarts_with(t, phrase)) continue;
    auto rest = t.substr(phrase.size());
    std::size_t i = 0;
    while (i < rest.size() && is_lead_punct(rest[i])) ++i;
    rest = rest.substr(i);
    return rest.empty() ? t : rest;
  }
  return t;
}

// Byte offset of the start of the character in which byte `limit` falls.
std::size_t char_floor(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

}  // namespace

std::optional<std::string> title_from_transcript(std::string_view input) {
  // A title names what was said: the program's notices in a transcript are left out.
  const std::string speech = summary::speech_only(input);
  std::string_view t = text::trim(text::first_chars(speech, 200));
  if (t.empty()) return std::nullopt;
  t = strip_filler(t);

  std::string_view sentence = t;
  if (const auto stop = t.find_first_of(".!?"); stop != std::string_view::npos) sentence = t.substr(0, stop);
  sentence = text::trim(sentence);

  std::string candidate;
  if (sentence.size() <= kTitleMaxBytes) {
    if (sentence.empty()) return std::nullopt;
    candidate = std::string(sentence);
  } else {
    // The earliest of ",", "-", ";" or an em dash.
    std::size_t cut = sentence.find_first_of(",-;");
    const std::size_t dash = sentence.find("\xE2\x80\x94");
    if (dash != std::string_view::npos && (cut == std::string_view::npos || dash < cut)) cut = dash;
    if (cut != std::string_view::npos) {
      sentence = text::trim(sentence.substr(0, cut));
      if (sentence.empty()) return std::nullopt;
    }
    if (sentence.size() <= kTitleMaxBytes) {
      candidate = std::string(sentence);
    } else {
      const std::size_t limit = char_floor(sentence, kTitleMaxBytes);
      const std::size_t space = sentence.substr(0, limit).rfind(' ');
      const std::size_t end = space == std::string_view::npos ? limit : space;
      candidate = std::string(sentence.substr(0, end)) + "...";
    }
  }

  const auto first = text::decode_at(candidate, 0);
  std::string title = text::upper_code_point(first.cp) + candidate.substr(first.end);
  if (title.size() < 5) return std::nullopt;
  return title;
}

std::optional<ParsedActionItem> parse_action_item(std::string_view item) {
  std::string_view t = text::trim(item);
  ParsedActionItem parsed;

  if (!t.empty() && t.front() == '[') {
    if (const auto close = t.find(']'); close != std::string_view::npos) {
      const auto owner = text::trim(t.substr(1, close - 1));
      if (!owner.empty() && owner.size() < 50) {
        parsed.owner = std::string(owner);
        t = text::trim(t.substr(close + 1));
      }
    }
  }

  if (const auto open = t.rfind('('); open != std::string_view::npos && t.back() == ')') {
    const auto note = text::trim(t.substr(open + 1, t.size() - 1 - (open + 1)));
    const std::string lower = text::to_lower(note);
    std::size_t prefix_chars = 0;
    if (lower.starts_with("by ")) {
      prefix_chars = 3;
    } else if (lower.starts_with("due ")) {
      prefix_chars = 4;
    } else if (lower.starts_with("deadline ")) {
      prefix_chars = 9;
    }
    if (prefix_chars > 0) {
      const auto rest = text::trim(note.substr(text::first_chars(note, prefix_chars).size()));
      if (!rest.empty()) {
        parsed.due_date = std::string(rest);
        t = text::trim(t.substr(0, open));
      }
    }
  }

  if (t.empty()) return std::nullopt;
  parsed.text = std::string(t);
  return parsed;
}

std::filesystem::path resolve_audio_with_fallback(const std::filesystem::path& mixed) {
  if (entry_exists(mixed)) return mixed;
  if (const auto channels = channel_paths(mixed)) {
    if (entry_exists(channels->loopback)) {
      log::warn(kMeetingTextTarget, "Mixed audio file missing — falling back to loopback channel",
                {{"mixed", mixed.string()}, {"fallback", channels->loopback.string()}});
      return channels->loopback;
    }
    if (entry_exists(channels->mic)) {
      log::warn(kMeetingTextTarget, "Mixed audio file missing — falling back to microphone channel",
                {{"mixed", mixed.string()}, {"fallback", channels->mic.string()}});
      return channels->mic;
    }
  }
  log::error(kMeetingTextTarget, "Audio file not found — no mixed or channel files available", {{"path", mixed.string()}});
  return mixed;
}

}  // namespace tw::pipeline
