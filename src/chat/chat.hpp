// Ask AI: one conversation per meeting about its transcript, kept on this device. A question
// is answered from the transcript's speech only, by the engine the recap uses (a cloud chat
// model directly or through the maker's service, the local model through llama-cli), or,
// without a model, by quoting the passages that best match it. A long transcript is never
// cut at its end: the passages that bear on the question are chosen within the engine's
// budget, in time order with their times and speakers.
#pragma once

#include "core/app_state.hpp"
#include "records/library.hpp"
#include "storage/database.hpp"
#include "summary/llm.hpp"
#include "summary/local_llm.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::chat {

// The longest question asked at once, in characters (after trimming).
inline constexpr std::size_t kMaxQuestionChars = 2000;

// One question and its answer, as the page reads them.
struct ChatTurn {
  int64_t id = 0;
  std::string question;
  std::string answer;
};

// Seams of the engines; the defaults are the production values.
struct ChatOptions {
  summary::CloudRecapOptions cloud;
  summary::LocalRecapOptions local;
  // The proxy service's application token; absent = the built-in one.
  std::optional<std::string> app_token;
};

// The meeting's turns, oldest first; a failure as its display text.
std::expected<std::vector<ChatTurn>, std::string> meeting_chat(storage::Database& db, int64_t meeting_id);

// Answers one question about the meeting and stores the turn; the turn, or why there is none
// (nothing is stored then). Blocks for the model's work: callers run it on the blocking pool.
std::expected<ChatTurn, std::string> ask_meeting_chat(core::AppState& state, int64_t meeting_id,
                                                      std::string_view question, const ChatOptions& options = {});

// Removes the meeting's conversation.
std::expected<void, std::string> clear_meeting_chat(storage::Database& db, int64_t meeting_id);

// ---- The passages ------------------------------------------------------------------------

// One line of the transcript's speech: a segment's words without the program's notices.
struct SpeechLine {
  std::optional<double> start_secs;  // none for a transcript stored without segments
  std::string speaker;               // as models read it ("Speaker" for none)
  std::string text;

  // "[mm:ss] Speaker: text" (just the text without a time).
  std::string formatted() const;
};

// The transcript's speech, one line per segment (per sentence for a transcript without
// segments); the notices of the program and blank segments are left out.
std::vector<SpeechLine> speech_lines(const records::Transcript& transcript);

// The words of a question a passage can share: Unicode words, lower case, the common
// English words and one-letter words left out, each once.
std::vector<std::string> question_terms(std::string_view question);

struct PassageChoice {
  std::vector<std::size_t> lines;  // the lines given, in time order
  std::vector<std::size_t> best;   // the best-matching lines (at most five), in time order
  bool whole = false;              // every line fitted the budget
  bool matched = false;            // some line shares a word with the question
};

// The lines to give for a question within `budget_bytes` of formatted text: every line when
// they all fit; else the lines that match best (BM25 over the lines), each with the lines
// on either side while they fit; else, when none matches, lines spread evenly through the
// meeting. Never the transcript's beginning alone.
std::expected<PassageChoice, std::string> choose_passages(const std::vector<SpeechLine>& lines,
                                                          const std::vector<std::string>& terms,
                                                          std::size_t budget_bytes);

// The chosen lines, one per row, with "…" on a row of its own where lines are left out.
std::string passages_text(const std::vector<SpeechLine>& lines, const PassageChoice& choice);

}  // namespace tw::chat
