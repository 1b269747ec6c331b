// Rule-based recap: sentence extraction by TF-IDF, length and position scores, and cue
// phrases for action items and decisions. Needs nothing but the transcript text.
#pragma once

#include "records/errors.hpp"
#include "records/recap.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::summary {

struct ExtractOptions {
  std::string text;
  bool extract_summary = true;
  bool extract_key_points = true;
  bool extract_action_items = true;
  bool extract_decisions = true;
};

std::expected<records::GeneratedRecap, records::SummaryError> extract_rule_based(ExtractOptions options);

// Pieces ending at ".", "?", "!" or a line break, trimmed; pieces of 3 bytes or fewer are
// dropped.
std::vector<std::string> split_sentences(std::string_view text);

// True for the common English words (articles, pronouns, auxiliaries, question words…)
// that say nothing of a sentence's topic; `word` in lower case.
bool is_stop_word(std::string_view word);

// Lowercased, with every character that is not alphanumeric removed.
std::string normalize_word(std::string_view word);

std::vector<double> score_sentences(const std::vector<std::string>& sentences);

// The k best sentences in text order joined by single spaces; none without sentences.
std::optional<std::string> select_summary_sentences(const std::vector<std::string>& sentences, std::size_t k);
std::vector<std::string> select_key_points(const std::vector<std::string>& sentences, std::size_t k);

bool is_action_item_sentence(std::string_view sentence);
bool is_decision_sentence(std::string_view sentence);

}  // namespace tw::summary
