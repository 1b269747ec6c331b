// Fallback title, action item parsing and audio file choice.
#include "pipeline/meeting_text.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tw::pipeline {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PipelineTitle, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string sentence120 = repeat("a", 30) + "," + repeat("b", 89);
  const std::string sentence80 = repeat("w", 52) + " " + repeat("x", 27);
  const std::vector<Case> cases = {
      {"Okay so, let's review the quarterly numbers. Then budgets.", "Let's review the quarterly numbers"},
      {"okay.", std::nullopt},
      {"hi", std::nullopt},
      {"hello", "Hello"},
      {"   ", std::nullopt},
      {"Okra soup recipes", "Ra soup recipes"},  // "ok" is a plain prefix
      {sentence120 + ". More", "A" + repeat("a", 29)},
      {sentence80, "W" + repeat("w", 51) + "..."},
      {"\u00dfeta is great", "SSeta is great"},
      {"Budget review \u2014 an overly long explanation that keeps going and going on", "Budget review"},
      {"..., well", std::nullopt},
      // The program's notices are nobody's words.
      {"\u26A0\uFE0F [Transcription missing 0:00\u20135:00 \u2014 chunk 1 could not be transcribed: failed] Budget "
       "review starts now.",
       "Budget review starts now"},
      {"\u26A0\uFE0F [Transcription missing 0:00\u20135:00 \u2014 chunk 1 could not be transcribed: failed]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_transcript(c.in), c.out) << c.in;
}

TEST(PipelineTitle, CutsAtCharacterBoundaries) {
  // 70 two-byte letters: byte 60 is a boundary, 30 characters are kept.
  EXPECT_EQ(title_from_transcript(repeat("\u00e9", 70)), "\u00c9" + repeat("\u00e9", 29) + "...");
  // Three-byte letters: 20 characters make exactly 60 bytes.
  EXPECT_EQ(title_from_transcript(repeat("\u4e2d", 30)), repeat("\u4e2d", 20) + "...");
  // With one leading ASCII letter, byte 60 falls inside a four-byte character and the
  // cut moves back to that character's start.
  EXPECT_EQ(title_from_transcript("a" + repeat("\U0001F600", 20)), "A" + repeat("\U0001F600", 14) + "...");
  // Only the first 200 characters are looked at.
  const auto long_text = repeat("\u00e9", 250);
  EXPECT_TRUE(title_from_transcript(long_text).has_value());
}

TEST(PipelineActionItem, Cases) {
  struct Case {
    std::string in;
    std::optional<ParsedActionItem> out;
  };
  auto item = [](std::string text, std::optional<std::string> owner, std::optional<std::string> due) {
    return std::optional<ParsedActionItem>(ParsedActionItem{std::move(text), std::move(owner), std::move(due)});
  };
  const std::vector<Case> cases = {
      {"[Ops team] Send the budget plan (by Friday)", item("Send the budget plan", "Ops team", "Friday")},
      {"Review the contract (Deadline: Monday)", item("Review the contract (Deadline: Monday)", {}, {})},
      {"Ship it (DEADLINE  end of Q3 )", item("Ship it", {}, "end of Q3")},
      {"Write notes (Due Tuesday)", item("Write notes", {}, "Tuesday")},
      {"[] Call back", item("[] Call back", {}, {})},
      {"[" + repeat("x", 50) + "] Call back", item("[" + repeat("x", 50) + "] Call back", {}, {})},
      {"[" + repeat("x", 49) + "] Call back", item("Call back", repeat("x", 49), {})},
      {"Ship it (due next week) (internal)", item("Ship it (due next week) (internal)", {}, {})},
      {"  plain task  ", item("plain task", {}, {})},
      // Nothing left to do once owner and due date are out: dropped.
      {"[Ana] (by Friday)", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_action_item(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->text, c.out->text) << c.in;
    EXPECT_EQ(got->owner, c.out->owner) << c.in;
    EXPECT_EQ(got->due_date, c.out->due_date) << c.in;
  }
}

TEST(PipelineAudioChoice, PrefersMixedThenLoopbackThenMic) {
  test::TempDir dir;
  const auto mixed = dir / "rec.wav";
  test::LogCapture logs;

  EXPECT_EQ(resolve_audio_with_fallback(mixed), mixed);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Audio file not found — no mixed or channel files available"));

  test::write_file(dir / "rec_mic.wav", "m");
  EXPECT_EQ(resolve_audio_with_fallback(mixed), dir / "rec_mic.wav");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "falling back to microphone channel"));

  test::write_file(dir / "rec_lb.wav", "l");
  logs.clear();
  EXPECT_EQ(resolve_audio_with_fallback(mixed), dir / "rec_lb.wav");
  auto events = logs.find(log::Level::Warn, "Mixed audio file missing — falling back to loopback channel");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("mixed"), mixed.string());
  EXPECT_EQ(events[0].field("fallback"), (dir / "rec_lb.wav").string());

  test::write_file(mixed, "x");
  EXPECT_EQ(resolve_audio_with_fallback(mixed), mixed);
}

}  // namespace
}  // namespace tw::pipeline
