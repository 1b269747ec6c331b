// Small helpers around a meeting's transcript: the fallback title, the parsing of one
// recap action item, and the choice of the audio file to transcribe.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::pipeline {

// Opening phrases stripped before a title is taken; longer phrases stand before their own
// beginnings and only the first match is used.
inline constexpr std::array<std::string_view, 31> TITLE_FILLER_PHRASES = {
    "okay so", "ok so", "alright so", "alright", "okay", "ok", "so um", "so uh", "um", "uh", "well",
    "yeah so", "yeah", "hello testing", "hello", "hi everyone", "hi", "good morning", "good afternoon",
    "good evening", "let's get started", "let's begin", "[blank_audio]", "[no audio]",
    "thank you for watching", "thanks for watching", "subscribe to my channel", "please subscribe",
    "(upbeat music)", "(dramatic music)", "(audience member speaking in foreign language)",
};

// A short title from the start of a text (at most 60 bytes plus "..."), or none.
std::optional<std::string> title_from_transcript(std::string_view text);

struct ParsedActionItem {
  std::string text;
  std::optional<std::string> owner;     // never empty when present
  std::optional<std::string> due_date;  // never empty when present
};

// Splits "[owner] text (by date)" into its parts. None when no text is left once the
// owner and due date are taken out: such an item has nothing to do.
std::optional<ParsedActionItem> parse_action_item(std::string_view item);

// The mixed file when it exists, else its loopback channel file, else its microphone
// channel file, else the given path (after an error line).
std::filesystem::path resolve_audio_with_fallback(const std::filesystem::path& mixed);

}  // namespace tw::pipeline
