// A long meeting for the recaps in parts: its segments and text, with the action items,
// decisions and questions that the test doubles' echo answers find in it.
#pragma once

#include "records/library.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// A meeting of `turns` turns of 15 s, the speakers taking turns (so each turn is a line of
// its own), with action items, a decision and a question for the fake's "echo" answer: an
// action item every 25 turns, one of them said twice in other words, a decision said twice,
// and the last turn's action item at the very end.
struct LongMeeting {
  std::vector<records::TranscriptSegment> segments;
  std::string text;
  std::vector<std::string> action_items;  // as the joined recap should list them
};

inline LongMeeting long_meeting(int turns) {
  LongMeeting m;
  for (int i = 0; i < turns; ++i) {
    std::string said = fmt::format("We went through item {} of the plan and the numbers look steady for the quarter.", i);
    if (i % 25 == 7) {
      said += fmt::format(" TODO Ana to check the figures of item {}.", i);
      m.action_items.push_back(fmt::format("Ana to check the figures of item {}", i));
    }
    if (i == 40) {
      said += " TODO Send the deck to Ben.";
      m.action_items.push_back("Send the deck to Ben");
    }
    if (i == turns - 20) said += " TODO send the deck to ben.";  // the same item again
    if (i == 12 || i == turns - 30) said += " DECIDED keep the launch date.";
    if (i == turns - 10) said += " ASK who owns the budget?";
    if (i == turns - 1) {
      said += " TODO Ben to send the final report.";
      m.action_items.push_back("Ben to send the final report");
    }
    m.segments.push_back({i * 15.0, i * 15.0 + 14.0, said, i % 2 ? "Remote" : "You", std::nullopt});
    m.text += (i ? " " : "") + said;
  }
  return m;
}

}  // namespace tw::test
