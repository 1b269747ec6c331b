// Ask AI: the checks of a question, the choice of the engine as the recap makes it, the
// request each engine gets, and the stored turn.
#include "chat/chat.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/text.hpp"
#include "core/app_config.hpp"
#include "pipeline/steps.hpp"
#include "storage/chat_messages.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "summary/transcript_notices.hpp"
#include "sync/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tw::chat {
namespace {

constexpr std::string_view kChatTarget = "tallywick_lib::chat";

// A cloud model reads as much transcript as the cloud recap sends, and a share of the
// conversation before the question.
constexpr std::size_t kCloudPassageBytes = summary::kCloudPartChars;
constexpr std::size_t kCloudHistoryBytes = 12'000;
// The local tool runs with a context of 8,192 tokens, of which an answer may write 512. A
// byte can cost a token (the worst case of a tokenizer), so the whole prompt (system text,
// passages, earlier turns, question) stays within 7,400 bytes: the passages get what the
// question and the earlier turns leave of 6,600, and never less than 1,000.
constexpr unsigned kLocalAnswerTokens = 512;
constexpr std::size_t kLocalPromptBytes = 6'600;
constexpr std::size_t kLocalHistoryBytes = 1'500;
constexpr std::size_t kLocalMinPassageBytes = 1'000;
// A quote of an extractive answer is cut after this many characters.
constexpr std::size_t kQuoteChars = 500;

constexpr std::string_view kSystemPrompt =
    "You answer questions about one meeting, using only its transcript below. Each transcript line starts with its "
    "time [mm:ss] and its speaker. When the transcript does not answer the question, say so plainly; never add what "
    "was not said. Name the times of the lines you draw on, as [mm:ss]. Answer briefly, in plain text, in the "
    "language of the question.";

std::string chat_failure(const records::SummaryError& e) {
  if (e.kind == records::SummaryError::Kind::Cancelled) return common::cancelled_by_quit("Ask AI");
  if (e.kind == records::SummaryError::Kind::GenerationFailed) return fmt::format("Ask AI failed: {}", e.text);
  return fmt::format("Ask AI failed: {}", e.message());
}

std::string meeting_missing(int64_t meeting_id) {
  return fmt::format("Meeting {} does not exist: it may have been deleted.", meeting_id);
}

std::string storage_failure(const records::StorageError& e, int64_t meeting_id) {
  if (e.kind == records::StorageError::Kind::MeetingNotFound) return meeting_missing(meeting_id);
  return e.message();
}

// Holds the meeting's one question being answered; released however the answer ends.
class ChatClaim {
 public:
  static std::optional<ChatClaim> take(core::AppState& state, int64_t meeting_id) {
    auto busy = state.meetings_in_chat.lock();
    if (!busy->insert(meeting_id).second) return std::nullopt;
    return ChatClaim(&state, meeting_id);
  }
  ChatClaim(ChatClaim&& other) noexcept : state_(other.state_), meeting_id_(other.meeting_id_) { other.state_ = nullptr; }
  ChatClaim(const ChatClaim&) = delete;
  ChatClaim& operator=(const ChatClaim&) = delete;
  ChatClaim& operator=(ChatClaim&&) = delete;
  ~ChatClaim() {
    if (state_ == nullptr) return;
    auto busy = state_->meetings_in_chat.lock();
    busy->erase(meeting_id_);
  }

 private:
  ChatClaim(core::AppState* state, int64_t meeting_id) : state_(state), meeting_id_(meeting_id) {}
  core::AppState* state_;
  int64_t meeting_id_;
};

// ---- The engine ----------------------------------------------------------------------------

enum class Engine { CloudDirect, CloudProxy, Local, Extractive };

struct EngineChoice {
  Engine engine = Engine::Extractive;
  // Extractive: why no model answers (a whole sentence or two, the recap's own words).
  std::string lacking;
  bool rule_based = false;
  summary::LlamaRun llama;
  std::string key;
  std::string app_token;
  std::optional<std::string> account_token;
};

// The recap's choice: the rules, the local model, or a cloud model (the own provider with
// its key, else the maker's service with the signed-in account). What is missing makes
// the answer an extractive one that names it; a failed account check is the answer.
std::expected<EngineChoice, std::string> choose_engine(storage::Database& db, const records::AppSettings& settings,
                                                       const std::filesystem::path& data_dir,
                                                       const ChatOptions& options) {
  EngineChoice choice;
  if (settings.summary_mode == records::SummaryMode::RuleBased) {
    choice.rule_based = true;
    return choice;
  }
  if (settings.summary_mode == records::SummaryMode::LlmLocal) {
    auto run = summary::prepare_llama_run(data_dir / "bin", data_dir / "models", settings.local_llm_model, options.local);
    if (!run) {
      choice.lacking = run.error().text;
      return choice;
    }
    choice.engine = Engine::Local;
    choice.llama = std::move(*run);
    return choice;
  }
  if (settings.use_custom_provider) {
    auto key = pipeline::custom_api_key(settings);
    if (!key) {
      choice.lacking = std::string(pipeline::kNoCloudCredentialsMessage);
      return choice;
    }
    choice.engine = Engine::CloudDirect;
    choice.key = std::move(*key);
    return choice;
  }
  auto auth = sync::sync_auth_context(db);
  if (!auth) return std::unexpected(fmt::format("Ask AI failed: {}", auth.error().message()));
  if (!*auth) {
    choice.lacking = std::string(pipeline::kSignInForCloudMessage);
    return choice;
  }
  choice.engine = Engine::CloudProxy;
  choice.account_token = std::move(**auth);
  choice.app_token = options.app_token.value_or(core::builtin_app_token());
  return choice;
}

// ---- The request ---------------------------------------------------------------------------

// The latest earlier turns whose questions and answers fit `budget_bytes`, oldest first.
std::vector<summary::ChatMessage> history_messages(const std::vector<storage::ChatMessage>& turns,
                                                   std::size_t budget_bytes) {
  std::size_t used = 0;
  std::size_t first = turns.size();
  while (first > 0) {
    const auto& t = turns[first - 1];
    if (used + t.question.size() + t.answer.size() > budget_bytes) break;
    used += t.question.size() + t.answer.size();
    --first;
  }
  std::vector<summary::ChatMessage> out;
  for (std::size_t i = first; i < turns.size(); ++i) {
    out.push_back({"user", turns[i].question});
    out.push_back({"assistant", turns[i].answer});
  }
  return out;
}

std::size_t text_bytes(const std::vector<summary::ChatMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.content.size();
  return n;
}

// The system message: the instructions, what the passages are, the parts of the recording
// that could not be transcribed, and the passages.
std::string system_message(const records::Transcript& transcript, const PassageChoice& choice,
                           const std::string& passages) {
  std::string out(kSystemPrompt);
  out.append("\n\n");
  if (choice.whole) {
    out.append("This is the meeting's whole transcript.");
  } else if (choice.matched) {
    out.append("The transcript is too long to give whole: these are the lines that bear on the question, in time "
               "order, with \"…\" where lines are left out.");
  } else {
    out.append("The transcript is too long to give whole, and no line uses the words of the question: these are "
               "lines from across the meeting, in time order, with \"…\" where lines are left out.");
  }
  const auto missing = summary::missing_spans(transcript.content);
  if (!missing.empty()) {
    std::vector<std::string_view> spans(missing.begin(), missing.end());
    out.append(fmt::format(" Parts of the recording could not be transcribed: {}.", text::join(spans, ", ")));
  }
  out.append("\n\n--- TRANSCRIPT ---\n");
  out.append(passages);
  out.append("\n--- END ---");
  return out;
}

// True when the text names a time such as 03:12 or 62:05.
bool names_a_time(std::string_view text) {
  const auto digit = [&](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  for (std::size_t i = 1; i + 2 < text.size(); ++i) {
    if (text[i] == ':' && digit(i - 1) && digit(i + 1) && digit(i + 2) && !digit(i + 3)) return true;
  }
  return false;
}

// The line naming what the answer draws on, for a model's answer that named no time: the
// best-matching lines' times; the span given when nothing matched; none without times.
std::optional<std::string> sources_line(const std::vector<SpeechLine>& lines, const PassageChoice& choice) {
  if (lines.empty() || !lines.front().start_secs) return std::nullopt;
  if (choice.matched) {
    std::vector<std::string> times;
    for (std::size_t i : choice.best) times.push_back(summary::transcript_clock(*lines[i].start_secs));
    return "Sources: " + text::join(times, ", ");
  }
  if (choice.lines.empty()) return std::nullopt;
  const std::string first = summary::transcript_clock(*lines[choice.lines.front()].start_secs);
  const std::string last = summary::transcript_clock(*lines[choice.lines.back()].start_secs);
  return fmt::format("Sources: {} ({}–{})", choice.whole ? "the whole transcript" : "lines from across the transcript",
                     first, last);
}

// The answer without the tool's closing remark.
std::string local_answer_text(std::string_view output) {
  std::string_view text = text::trim(output);
  if (text.ends_with("[end of text]")) text = text::trim(text.substr(0, text.size() - 13));
  return std::string(text);
}

struct Answer {
  std::string text;
  std::string source;
  std::optional<std::string> model;
};

// ---- The extractive answer -------------------------------------------------------------------

std::string quote_row(const SpeechLine& line) {
  std::string words(text::first_chars(line.text, kQuoteChars));
  if (words.size() < line.text.size()) words += "…";
  if (!line.start_secs) return "“" + words + "”";
  return fmt::format("[{}] {}: “{}”", summary::transcript_clock(*line.start_secs), line.speaker, words);
}

Answer extractive_answer(const EngineChoice& engine, const std::vector<SpeechLine>& lines,
                         const PassageChoice& choice) {
  const std::string lead = engine.rule_based ? "Summary Mode is Rule-Based: no language model answers here"
                                             : engine.lacking + " No language model is set up";
  Answer a{{}, "extractive", std::nullopt};
  if (choice.best.empty()) {
    a.text = lead + ", and no passage of the transcript uses the words of your question, so there is nothing to "
                    "quote. Ask with words the speakers used.";
    return a;
  }
  a.text = lead + ", so here are the passages of the transcript that best match your question, quoted as they were "
                  "said:\n";
  for (std::size_t i : choice.best) a.text += "\n" + quote_row(lines[i]);
  return a;
}

// ---- The model answers -----------------------------------------------------------------------

std::expected<Answer, std::string> cloud_answer(const EngineChoice& engine, const records::AppSettings& settings,
                                                const std::vector<summary::ChatMessage>& messages,
                                                std::size_t transcript_len, const ChatOptions& options) {
  const summary::ChatCallLog log_text{"Calling chat completions API for a meeting question",
                                      "Calling Ostrevin proxy for a meeting question", transcript_len};
  const summary::ChatMessagesMaker make = [&messages] { return messages; };
  const bool proxy = engine.engine == Engine::CloudProxy;
  auto reply = proxy ? summary::chat_completion_via_proxy(settings.http_proxy, engine.account_token, engine.app_token,
                                                          make, log_text, options.cloud)
                     : summary::chat_completion_direct(engine.key, settings.openai_endpoint,
                                                       records::azure_deployments(settings).chat, settings.cloud_chat_model, make,
                                                       log_text, options.cloud);
  if (!reply) return std::unexpected(chat_failure(reply.error()));
  auto content = summary::chat_response_content(*reply);
  if (!content) return std::unexpected(chat_failure(content.error()));
  Answer a{std::string(text::trim(*content)), proxy ? "cloud-proxy" : "cloud", std::nullopt};
  // The model the service says answered; else the one asked for (the service's own choice
  // on its proxy route is not known).
  if (const auto it = reply->find("model"); it != reply->end() && it->is_string() && !it->get<std::string>().empty()) {
    a.model = it->get<std::string>();
  } else if (!proxy) {
    a.model = settings.cloud_chat_model.value_or(std::string(summary::kDefaultChatModel));
  }
  return a;
}

std::expected<Answer, std::string> local_answer(const EngineChoice& engine, const records::AppSettings& settings,
                                                const std::string& system,
                                                const std::vector<summary::ChatMessage>& turns) {
  log::info(kChatTarget, "Answering a meeting question via llama-cli",
            {{"model", records::debug_name(settings.local_llm_model)}, {"n_threads", engine.llama.n_threads}});
  const std::string prompt = summary::chat_template_prompt(settings.local_llm_model, system, turns);
  auto output = summary::run_llama_cli(engine.llama, prompt, kLocalAnswerTokens);
  if (!output) return std::unexpected(chat_failure(output.error()));
  return Answer{local_answer_text(*output), "local",
                std::string(summary::local_model_spec(settings.local_llm_model).file_name)};
}

std::string_view source_name(Engine engine) {
  switch (engine) {
    case Engine::CloudDirect: return "cloud";
    case Engine::CloudProxy: return "cloud-proxy";
    case Engine::Local: return "local";
    case Engine::Extractive: break;
  }
  return "extractive";
}

// The question trimmed, or why it cannot be asked.
std::expected<std::string, std::string> checked_question(std::string_view question) {
  const std::string_view trimmed = text::trim(question);
  if (trimmed.empty()) return std::unexpected(std::string("The question is empty. Type a question about this meeting."));
  if (text::char_count(trimmed) > kMaxQuestionChars) {
    static_assert(kMaxQuestionChars == 2000, "the refusal names the limit");
    return std::unexpected(std::string("The question is too long: at most 2,000 characters can be asked at once."));
  }
  return std::string(trimmed);
}

}  // namespace

std::expected<std::vector<ChatTurn>, std::string> meeting_chat(storage::Database& db, int64_t meeting_id) {
  auto rows = storage::list_chat_messages(db, meeting_id);
  if (!rows) return std::unexpected(storage_failure(rows.error(), meeting_id));
  std::vector<ChatTurn> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back({r.id, std::move(r.question), std::move(r.answer)});
  return out;
}

std::expected<void, std::string> clear_meeting_chat(storage::Database& db, int64_t meeting_id) {
  auto removed = storage::clear_chat_messages(db, meeting_id);
  if (!removed) return std::unexpected(storage_failure(removed.error(), meeting_id));
  log::info(kChatTarget, "Cleared a meeting's conversation", {{"meeting_id", meeting_id}, {"turns", *removed}});
  return {};
}

std::expected<ChatTurn, std::string> ask_meeting_chat(core::AppState& state, int64_t meeting_id,
                                                      std::string_view question_text, const ChatOptions& options) {
  auto question = checked_question(question_text);
  if (!question) return std::unexpected(std::move(question.error()));
  storage::Database& db = *state.db;

  auto meeting = storage::get_meeting_detail(db, meeting_id);
  if (!meeting) return std::unexpected(storage_failure(meeting.error(), meeting_id));
  // A placeholder only says why there is no transcript, and notices alone are no speech.
  std::vector<SpeechLine> lines;
  if (meeting->transcript && meeting->transcript->source != pipeline::kPlaceholderSource) {
    lines = speech_lines(*meeting->transcript);
  }
  if (lines.empty()) {
    return std::unexpected(
        std::string("This meeting has no transcript yet. Process it to make one, then ask about it."));
  }
  const records::Transcript& transcript = *meeting->transcript;

  auto claim = ChatClaim::take(state, meeting_id);
  if (!claim) {
    return std::unexpected(
        std::string("An answer about this meeting is still being written. Wait for it, then ask again."));
  }

  auto settings = storage::load_settings(db);
  if (!settings) return std::unexpected(settings.error().message());
  auto earlier = storage::list_chat_messages(db, meeting_id);
  if (!earlier) return std::unexpected(storage_failure(earlier.error(), meeting_id));
  auto engine = choose_engine(db, *settings, state.data_dir, options);
  if (!engine) return std::unexpected(std::move(engine.error()));

  const bool local = engine->engine == Engine::Local;
  std::vector<summary::ChatMessage> turns =
      engine->engine == Engine::Extractive ? std::vector<summary::ChatMessage>{}
                                           : history_messages(*earlier, local ? kLocalHistoryBytes : kCloudHistoryBytes);
  const std::size_t budget =
      local ? std::max(kLocalMinPassageBytes, kLocalPromptBytes - std::min(kLocalPromptBytes, text_bytes(turns) + question->size()))
            : kCloudPassageBytes;

  auto choice = choose_passages(lines, question_terms(*question), budget);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // A follow-up without words of its own ("And who agreed?") reads the lines of the question before it.
  if (!choice->matched && engine->engine != Engine::Extractive && !earlier->empty()) {
    auto previous = choose_passages(lines, question_terms(earlier->back().question), budget);
    if (!previous) return std::unexpected(std::move(previous.error()));
    if (previous->matched) choice = std::move(previous);
  }

  Answer answer;
  if (engine->engine == Engine::Extractive) {
    answer = extractive_answer(*engine, lines, *choice);
  } else {
    const std::string system = system_message(transcript, *choice, passages_text(lines, *choice));
    turns.push_back({"user", *question});
    std::expected<Answer, std::string> made;
    if (local) {
      made = local_answer(*engine, *settings, system, turns);
    } else {
      std::vector<summary::ChatMessage> messages{{"system", system}};
      messages.insert(messages.end(), turns.begin(), turns.end());
      made = cloud_answer(*engine, *settings, messages, transcript.content.size(), options);
    }
    if (!made) return std::unexpected(std::move(made.error()));
    answer = std::move(*made);
    if (answer.text.empty()) return std::unexpected(std::string("Ask AI failed: the model gave an empty answer."));
    if (!names_a_time(answer.text)) {
      if (auto sources = sources_line(lines, *choice)) answer.text += "\n\n" + *sources;
    }
  }
  // Nothing a quit cut short is kept, however far it got.
  if (common::quit_requested()) return std::unexpected(common::cancelled_by_quit("Ask AI"));

  auto stored = storage::insert_chat_message(db, meeting_id, {*question, answer.text, answer.source, answer.model});
  if (!stored) {
    if (stored.error().kind == records::StorageError::Kind::MeetingNotFound) {
      return std::unexpected(
          std::string("The meeting was deleted while its answer was being written, so the answer was not stored."));
    }
    return std::unexpected(stored.error().message());
  }
  log::info(kChatTarget, "Answered a meeting question",
            {{"meeting_id", meeting_id},
             {"source", source_name(engine->engine)},
             {"lines", choice->lines.size()},
             {"of_lines", lines.size()},
             {"whole", choice->whole},
             {"matched", choice->matched},
             {"answer_len", answer.text.size()}});
  return ChatTurn{stored->id, std::move(stored->question), std::move(stored->answer)};
}

}  // namespace tw::chat
