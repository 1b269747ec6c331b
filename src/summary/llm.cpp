// The transcript as language models read it, and the reading of a chat-completion answer
// into a recap.
#include "summary/llm.hpp"

#include "common/log.hpp"
#include "persona/persona.hpp"
#include "records/json.hpp"
#include "common/text.hpp"
#include "summary/transcript_notices.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tw::summary {
namespace {

constexpr std::string_view kLlmTarget = "tallywick_lib::summary::llm";

// Whole seconds by truncation; negative values and NaN give 0, huge values saturate.
uint64_t whole_seconds(double secs) {
  if (!(secs > 0.0)) return 0;
  if (secs >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(secs);
}

void append_clock(std::string& out, double secs) {
  const uint64_t s = whole_seconds(secs);
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", s / 60, s % 60);
}

nlohmann::json lookup(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nlohmann::json(nullptr) : *it;
}

const nlohmann::json* find_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::vector<std::string> normalized_list(const nlohmann::json& parsed, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* list = find_member(parsed, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (auto text = normalize_action_item(element)) out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::size_t> length_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text->size();
}

}  // namespace

namespace {

// A plain transcript text as a model reads it: the speech, with a note on a line of its own
// where a part is missing and the other notices left out.
std::string plain_text_for_llm(std::string_view plain_text) {
  const auto pieces = transcript_pieces(plain_text);
  if (pieces.size() == 1 && pieces[0].kind == TranscriptPiece::Kind::Speech) return std::string(plain_text);
  std::string out;
  bool line_break = false;
  for (const auto& piece : pieces) {
    if (piece.kind == TranscriptPiece::Kind::OtherNotice) continue;
    if (!out.empty()) out.push_back(line_break || piece.kind == TranscriptPiece::Kind::MissingPart ? '\n' : ' ');
    line_break = piece.kind == TranscriptPiece::Kind::MissingPart;
    out.append(line_break ? missing_part_note(piece.text) : piece.text);
  }
  return out;
}

}  // namespace

std::string transcript_clock(double secs) {
  std::string out;
  append_clock(out, secs);
  return out;
}

std::string format_transcript_for_llm(std::string_view plain_text,
                                      const std::vector<records::TranscriptSegment>& segments) {
  if (segments.empty()) return plain_text_for_llm(plain_text);
  std::string out;
  out.reserve(plain_text.size() + 20 * segments.size());
  std::string last_label;
  for (const auto& segment : segments) {
    // The program's notices are no one's words: a missing part is told as a note of its own
    // line, and the speech after it starts a new line.
    for (const auto& piece : transcript_pieces(segment.text)) {
      if (piece.kind == TranscriptPiece::Kind::OtherNotice) continue;
      if (piece.kind == TranscriptPiece::Kind::MissingPart) {
        if (!out.empty()) out.push_back('\n');
        out.append(missing_part_note(piece.text));
        last_label.clear();
        continue;
      }
      const std::string_view text = text::trim(piece.text);
      if (text.empty()) continue;
      std::string_view label = segment.speaker_label;
      if (label.empty() || label == "speaker_0") label = "Speaker";
      if (!out.empty() && label == last_label) {
        out.push_back(' ');
        out.append(text);
        continue;
      }
      if (!out.empty()) out.push_back('\n');
      out.push_back('[');
      append_clock(out, segment.start_secs);
      out.append(" - ");
      append_clock(out, segment.end_secs);
      out.append("] ");
      out.append(label);
      out.append(": ");
      out.append(text);
      last_label = label;
    }
  }
  if (out.empty()) return plain_text_for_llm(plain_text);
  return out;
}

std::string_view strip_code_fence(std::string_view text) {
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.ends_with("```")) text.remove_suffix(3);
  return text;
}

std::optional<std::string> normalize_action_item(const nlohmann::json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (!element.is_object()) return std::nullopt;
  auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    const nlohmann::json* v = find_member(element, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const std::string task = string_member("task").value_or("");
  const std::string owner = string_member("owner").value_or("");
  std::optional<std::string> due = string_member("due_date");
  if (!due) due = string_member("deadline");
  if (task.empty() && owner.empty()) return std::nullopt;
  std::string text = owner.empty() ? task : owner + " to " + task;
  if (due && !due->empty()) text += fmt::format(" (by {})", *due);
  return text;
}

std::expected<nlohmann::json, std::string> recap_json_in(std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  if (auto parsed = records::parse_json(trimmed)) return std::move(*parsed);
  const std::string_view unfenced = text::trim(strip_code_fence(trimmed));
  auto strict = records::parse_json(unfenced);
  if (strict) return std::move(*strict);

  // The first "{" and the "}" that balances it, braces inside strings aside. Only that one
  // candidate is tried: a later object is no part of the recap the model began.
  const std::size_t start = unfenced.find('{');
  bool in_string = false;
  bool escape = false;
  int depth = 0;
  for (std::size_t i = start; start != std::string_view::npos && i < unfenced.size(); ++i) {
    const char c = unfenced[i];
    if (escape) {
      escape = false;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      escape = c == '\\';
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      if (auto parsed = records::parse_json(unfenced.substr(start, i - start + 1))) return std::move(*parsed);
      break;
    }
  }
  return std::unexpected(strict.error().text);
}

records::GeneratedRecap recap_fields(const nlohmann::json& parsed, records::PersonaId persona) {
  records::GeneratedRecap recap;
  if (const nlohmann::json* summary = find_member(parsed, "summary"); summary != nullptr && summary->is_string()) {
    recap.summary = summary->get<std::string>();
  }
  recap.key_points = normalized_list(parsed, "key_points");
  recap.action_items = normalized_list(parsed, "action_items");
  recap.decisions = normalized_list(parsed, "decisions");
  recap.open_questions = normalized_list(parsed, "open_questions");
  recap.persona = std::string(persona::persona_display_name(persona));
  if (persona != records::PersonaId::General) {
    if (auto key = persona::persona_block_key(persona)) {
      if (const nlohmann::json* block = find_member(parsed, *key)) {
        std::string text = records::write_value(*block);
        if (text != "null") recap.persona_insights = std::move(text);
      }
    }
  }
  return recap;
}

RecapResult parse_chat_response(const nlohmann::json& answer, records::PersonaId persona) {
  if (const nlohmann::json* error = find_member(answer, "error")) {
    const nlohmann::json message = lookup(*error, "message");
    const std::string text = message.is_string() ? message.get<std::string>() : "Unknown API error";
    return std::unexpected(records::SummaryError::generation_failed(fmt::format("API error: {}", text)));
  }

  nlohmann::json choice = nullptr;
  if (const nlohmann::json* choices = find_member(answer, "choices");
      choices != nullptr && choices->is_array() && !choices->empty()) {
    choice = (*choices)[0];
  }
  const nlohmann::json finish_reason = lookup(choice, "finish_reason");
  if (finish_reason.is_string() && finish_reason.get<std::string>() == "length") {
    log::warn(kLlmTarget, "LLM response truncated (finish_reason=length) — output may be incomplete");
  }

  const nlohmann::json content_value = lookup(lookup(choice, "message"), "content");
  const std::string content = content_value.is_string() ? content_value.get<std::string>() : std::string();
  if (!content_value.is_string() || text::trim(content).empty()) {
    const nlohmann::json usage = lookup(answer, "usage");
    log::error(kLlmTarget, "LLM returned empty content — likely reasoning tokens exhausted the budget",
               {{"finish_reason", finish_reason.is_string() ? finish_reason.get<std::string>() : std::string()},
                {"prompt_tokens", lookup(usage, "prompt_tokens").dump()},
                {"completion_tokens", lookup(usage, "completion_tokens").dump()},
                {"reasoning_tokens", lookup(lookup(usage, "completion_tokens_details"), "reasoning_tokens").dump()}});
    return std::unexpected(records::SummaryError::generation_failed(
        "LLM returned empty content — model used all tokens for reasoning. Try a shorter transcript or re-process."));
  }
  log::debug(kLlmTarget, "OpenAI response received", {{"content_len", content.size()}});

  auto parsed = recap_json_in(content);
  if (!parsed) {
    // The model's words stay out of logs above DEBUG; the length says enough there.
    log::error(kLlmTarget, "Failed to parse LLM JSON", {{"raw_len", content.size()}});
    log::debug(kLlmTarget, "Unparsable LLM content", {{"raw", std::string(text::first_chars_bytewise_invalid(content, 200))}});
    return std::unexpected(
        records::SummaryError::generation_failed(fmt::format("Failed to parse LLM output as JSON: {}", parsed.error())));
  }

  records::GeneratedRecap recap = recap_fields(*parsed, persona);
  log::info(kLlmTarget, "LLM recap generated",
            {{"key_points", recap.key_points.size()},
             {"action_items", recap.action_items.size()},
             {"decisions", recap.decisions.size()},
             {"persona_insights_len", length_of(recap.persona_insights)}});
  return recap;
}

std::string recap_user_message(std::string_view user_instruction, std::string_view prepared_transcript) {
  std::string out;
  out.reserve(user_instruction.size() + prepared_transcript.size() + 160);
  out.append(user_instruction);
  out.append(" Synthesize — do NOT copy sentences verbatim. Format action items as ");
  out.append("\"[Person] to [task] [by deadline]\".");
  out.append("\n\n--- TRANSCRIPT ---\n");
  out.append(prepared_transcript);
  out.append("\n--- END ---");
  return out;
}

}  // namespace tw::summary
