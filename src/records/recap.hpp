// The recap that every recap engine returns and the processing flows hand to the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tw::records {

struct GeneratedRecap {
  std::optional<std::string> summary;
  // One plain sentence per entry, in order.
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  std::vector<std::string> decisions;
  std::vector<std::string> open_questions;
  // "llm-local" from the local model engine; empty from the rule-based and cloud engines
  // until the processing flow sets "rule-based" or "llm-cloud" before storing.
  std::string source;
  // Display name of the persona the recap was written for ("General", ...).
  std::optional<std::string> persona;
  // The persona block as JSON text, stored unchanged.
  std::optional<std::string> persona_insights;

  bool operator==(const GeneratedRecap&) const = default;
};

}  // namespace tw::records
