// A meeting of an hour as its transcript is stored: 1,200 segments of three seconds, four
// speakers taking turns, sentences made of a few dozen everyday words that never say
// "budget", "report" or "Friday". `marked` segments take the place of the generated one
// at their start, so a test knows which lines a question should find.
#pragma once

#include "records/library.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

inline constexpr double kHourSegmentSecs = 3.0;
inline constexpr std::size_t kHourSegments = 1200;

inline records::Transcript hour_transcript(const std::vector<records::TranscriptSegment>& marked = {}) {
  static constexpr std::array<std::string_view, 7> kOpeners = {
      "I think", "As far as I can tell", "Honestly", "From the team's side", "Last week", "For the record", "So"};
  static constexpr std::array<std::string_view, 11> kTopics = {
      "the roadmap",        "the hiring plan", "customer feedback", "the onboarding flow", "the support queue",
      "the mobile release", "the office move", "the design review", "the pricing page",    "the data migration",
      "the partner call"};
  static constexpr std::array<std::string_view, 13> kTails = {
      "needs another pass",          "looks fine to me",           "is moving slowly",
      "came up again yesterday",     "should wait until later",    "has a few open points",
      "went better than expected",   "is still unclear",           "depends on the other team",
      "got good comments",           "is nearly done",             "was discussed at length",
      "will take some more time"};
  static constexpr std::array<std::string_view, 4> kSpeakers = {"You", "Remote", "Ana", "Ben"};

  records::Transcript t;
  t.language = "en";
  t.source = "whisper-local:small";
  for (std::size_t i = 0; i < kHourSegments; ++i) {
    records::TranscriptSegment s;
    s.start_secs = static_cast<double>(i) * kHourSegmentSecs;
    s.end_secs = s.start_secs + kHourSegmentSecs;
    s.speaker_label = std::string(kSpeakers[(i / 3) % kSpeakers.size()]);
    s.text = std::string(kOpeners[i % kOpeners.size()]) + " " + std::string(kTopics[(i / 2) % kTopics.size()]) + " " +
             std::string(kTails[i % kTails.size()]) + ".";
    for (const auto& m : marked) {
      if (static_cast<std::size_t>(m.start_secs / kHourSegmentSecs) == i) s = m;
    }
    t.segments.push_back(std::move(s));
  }
  for (const auto& s : t.segments) {
    if (!t.content.empty()) t.content += ' ';
    t.content += s.text;
  }
  return t;
}

}  // namespace tw::test
