// Local recap over the llama.cpp command-line tool. The prompt, which carries the whole
// transcript, reaches the tool through a private temporary file rather than its command
// line, where every local user could read it.
#include "summary/local_llm.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/processors.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "common/scratch.hpp"
#include "common/sha256.hpp"
#include "persona/persona.hpp"
#include "platform/process/process.hpp"
#include "records/json.hpp"
#include "common/text.hpp"
#include "summary/llm.hpp"
#include "summary/transcript_notices.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <regex>
#include <system_error>
#include <thread>

namespace tw::summary {
namespace {

constexpr std::string_view kLocalLlmTarget = "tallywick_lib::summary::local_llm";

constexpr std::array<LocalModelSpec, 2> kModels = {{
    {records::LocalLlmModel::Gemma3_1b, "gemma-3-1b-it-Q4_K_M.gguf", "Gemma 3 1B (Lite)", 700,
     ChatTemplate::GemmaTurns},
    {records::LocalLlmModel::Phi4Mini, "Phi-4-mini-instruct-Q4_K_M.gguf", "Phi-4 Mini (Recommended)", 2300,
     ChatTemplate::PhiTags},
}};

records::SummaryError local_failed(std::string text) { return records::SummaryError::generation_failed(std::move(text)); }

// True when the file system can report on the path (it exists and its metadata is readable).
bool can_stat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A prompt file readable only by this user, removed when the run is over.
class PromptFile {
 public:
  static std::expected<PromptFile, std::string> create(std::string_view content) {
    auto made = scratch::make_file("tallywick-prompt-");
    if (!made) return std::unexpected(std::string(std::strerror(made.error())));
    const int fd = made->first;
    PromptFile file(made->second.string());
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return file;
  }

  PromptFile(PromptFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PromptFile& operator=(PromptFile&&) = delete;
  ~PromptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit PromptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::optional<std::size_t> local_length_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text->size();
}

std::expected<records::GeneratedRecap, records::SummaryError> extraction_failed(std::string_view output) {
  log::error(kLocalLlmTarget, "Failed to extract JSON from llama-cli output", {{"raw_len", output.size()}});
  log::debug(kLocalLlmTarget, "Unparsable llama-cli output", {{"raw", std::string(text::first_chars_bytewise_invalid(output, 500))}});
  return std::unexpected(
      local_failed("Failed to parse local LLM output as JSON. The model may need re-prompting or a different model."));
}

}  // namespace

const LocalModelSpec& local_model_spec(records::LocalLlmModel model) {
  for (const auto& spec : kModels) {
    if (spec.model == model) return spec;
  }
  return kModels[1];
}

unsigned llama_thread_count(unsigned logical_processors) { return std::max(1u, logical_processors / 2); }

std::vector<std::string> llama_cli_args(const std::filesystem::path& model_path, unsigned n_threads,
                                        const std::string& prompt_file, uint32_t ctx_tokens, uint32_t answer_tokens) {
  // The tool writes the model's answer through its own logger, so turning the logger off
  // ("--log-disable") leaves standard output empty: only its errors are kept instead, which
  // also puts the reason for a failure first on standard error. Its defaults are
  // interactive: a model that carries a chat template (every instruction-tuned model does)
  // starts a conversation, wrapping our already templated prompt in one more user turn and
  // asking for the next one, and the prompt, which holds the recap's JSON example, is
  // printed back before the answer. Both are turned off so that one run prints the answer
  // alone and quits. (After an answer the model ended itself the tool adds " [end of
  // text]"; the reading of the recap takes the JSON object before it.) The tool would also
  // read the prompt's backslashes as escapes ("\n" said in a meeting becoming a line feed):
  // "--no-escape" hands it over as written.
  return {"-m", model_path.string(), "--threads", std::to_string(n_threads), "-n", std::to_string(answer_tokens),
          "--ctx-size", std::to_string(ctx_tokens), "--temp", "0.2", "--repeat-penalty", "1.1", "--log-verbosity", "1", "-f", prompt_file, "-no-cnv",
          "--no-display-prompt", "--no-escape"};
}

std::expected<std::filesystem::path, records::SummaryError> find_llama_cli(const std::filesystem::path& bin_dir) {
  const std::filesystem::path in_bin = bin_dir / kLlamaCliName;
  if (path_exists(in_bin)) return in_bin;
  // The search path stands in for the Windows `where` look-up; it skips relative entries,
  // so the current folder is never searched.
  if (auto found = platform::find_in_path(kLlamaCliName); found && path_exists(*found)) {
    return *found;
  }
  return std::unexpected(
      local_failed("llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH."));
}

std::string as_plain_model_text(std::string_view text) {
  constexpr std::string_view kBreak = "\u200B";  // zero width space
  constexpr std::size_t kLongestControl = 64;
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  // The end of a control-token shape opening at `at` ("<…>" or "[@…@]" without white space),
  // or npos.
  auto shape_end = [&](std::size_t at) -> std::size_t {
    const bool angle = text[at] == '<';
    const std::string_view close = angle ? ">" : "@]";
    const std::size_t body = at + (angle ? 1 : 2);
    for (std::size_t i = body; i < text.size() && i - body <= kLongestControl; ++i) {
      if (is_space(text[i]) || text[i] == '<' || (text[i] == '[' && !angle)) return std::string_view::npos;
      if (text.substr(i).starts_with(close)) return i > body ? i + close.size() : std::string_view::npos;
    }
    return std::string_view::npos;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    const bool opener = text[i] == '<' || (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '@');
    if (opener && shape_end(i) != std::string_view::npos) out.append(kBreak);
  }
  return out;
}

std::string chat_template_prompt(records::LocalLlmModel model, std::string_view system_prompt,
                                 const std::vector<ChatMessage>& turns) {
  std::string out;
  const bool phi = local_model_spec(model).chat_template == ChatTemplate::PhiTags;
  if (phi) out = fmt::format("<|system|>\n{}<|end|>\n", system_prompt);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const bool user = turns[i].role != "assistant";
    // What was said, asked or answered is text: only the template's own tags are tags.
    const std::string content = as_plain_model_text(turns[i].content);
    if (phi) {
      fmt::format_to(std::back_inserter(out), "<|{}|>\n{}<|end|>\n", user ? "user" : "assistant", content);
    } else if (user && i == 0) {
      // Gemma has no system turn: the system prompt opens the first user turn.
      fmt::format_to(std::back_inserter(out), "<start_of_turn>user\n{}\n\n{}<end_of_turn>\n", system_prompt,
                     content);
    } else {
      fmt::format_to(std::back_inserter(out), "<start_of_turn>{}\n{}<end_of_turn>\n", user ? "user" : "model",
                     content);
    }
  }
  out.append(phi ? "<|assistant|>\n" : "<start_of_turn>model\n");
  return out;
}

std::expected<LlamaRun, records::SummaryError> prepare_llama_run(const std::filesystem::path& bin_dir,
                                                                 const std::filesystem::path& models_dir,
                                                                 records::LocalLlmModel model,
                                                                 const LocalRecapOptions& options) {
  auto tool = find_llama_cli(bin_dir);
  if (!tool) return std::unexpected(tool.error());
  const std::filesystem::path model_path = models_dir / local_model_spec(model).file_name;
  if (!can_stat(model_path)) {
    return std::unexpected(local_failed(fmt::format(
        "Local LLM model not found: {}. Download it from Settings → Local AI.", model_path.string())));
  }
  if (!records::is_valid_utf8(model_path.native())) {
    return std::unexpected(local_failed("Model path contains invalid UTF-8 characters"));
  }
  const unsigned logical = options.logical_processors.value_or(processors::usable());
  return LlamaRun{std::move(*tool), model_path, llama_thread_count(logical)};
}

namespace {

std::string in_chat_template(records::LocalLlmModel model, std::string_view system_prompt, std::string_view user_message) {
  return chat_template_prompt(model, system_prompt, {{"user", std::string(user_message)}});
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint32_t round_up_tokens(uint64_t tokens) { return static_cast<uint32_t>((tokens + 255) / 256 * 256); }

// What one run of the tool gave: its standard output, its refusal of a prompt longer than
// the context (with the tool's token count), or a failure.
struct ToolAnswer {
  std::expected<std::string, records::SummaryError> output;
  std::optional<std::pair<uint64_t, uint64_t>> too_long;
};

// One run of the tool on `prompt` (handed over in a private file) with `ctx` tokens of
// context and at most `answer` tokens written.
ToolAnswer run_tool(const LlamaRun& run, std::string_view prompt, uint32_t ctx, uint32_t answer) {
  // The tool drops one trailing line feed from a prompt file; the extra one keeps the
  // prompt's own closing line feed.
  auto prompt_file = PromptFile::create(std::string(prompt) + "\n");
  // A prompt file that cannot be made is no sign of a missing tool: the failure says which it is.
  if (!prompt_file) {
    log::error(kLocalLlmTarget, "Failed to create the prompt file", {{"error", prompt_file.error()}});
    return {std::unexpected(local_failed(fmt::format("Failed to create the prompt file: {}", prompt_file.error()))),
            std::nullopt};
  }
  std::vector<std::string> argv = llama_cli_args(run.model_path, run.n_threads, prompt_file->path(), ctx, answer);
  argv.insert(argv.begin(), run.tool.string());
  log::info(kLocalLlmTarget, "Running llama-cli", {{"ctx_size", ctx}, {"n_predict", answer}, {"prompt_len", prompt.size()}});
  platform::ProcessOptions process;
  if (run.background) {
    // Beside a recording: only the processor time nothing else wants.
    process.priority = platform::ProcessPriority::Idle;
    process.idle_scheduling = true;
  }
  auto ran = platform::run_process(argv, process);
  if (platform::ended_by_stop(ran)) {
    log::info(kLocalLlmTarget, common::cancelled_by_stop("llama-cli run"));
    return {std::unexpected(records::SummaryError::cancelled()), std::nullopt};
  }
  if (!ran) {
    return {std::unexpected(local_failed(fmt::format("Failed to run llama-cli: {}", ran.error().message))), std::nullopt};
  }
  if (ran->exit_code == 0 && !ran->term_signal) {
    std::string output = text::utf8_lossy(ran->stdout_text);
    log::debug(kLocalLlmTarget, "llama-cli output received", {{"output_len", output.size()}});
    return {std::move(output), std::nullopt};
  }
  const std::string stderr_text = text::utf8_lossy(ran->stderr_text);
  if (auto refused = prompt_too_long(stderr_text)) {
    return {std::unexpected(local_failed(fmt::format("llama-cli found the prompt too long: {} tokens, at most {}",
                                                     refused->first, refused->second))),
            refused};
  }
  // The tool's diagnostics can quote the prompt, so only their length is logged above DEBUG.
  log::error(kLocalLlmTarget, "llama-cli failed", {{"exit_code", ran->exit_code}, {"stderr_len", stderr_text.size()}});
  log::debug(kLocalLlmTarget, "llama-cli standard error",
             {{"stderr", std::string(text::first_chars_bytewise_invalid(stderr_text, 500))}});
  return {std::unexpected(local_failed(fmt::format("llama-cli exited with code {}: {}", ran->exit_code,
                                                   text::first_chars_bytewise_invalid(stderr_text, 200)))),
          std::nullopt};
}

// The runs of one recap: the tool, the model and the context they share, and what the
// tool has said of the prompts' density so far.
class LocalRuns {
 public:
  LocalRuns(LlamaRun run, uint32_t limit, KeptAnswer kept = {})
      : run_(std::move(run)), limit_(limit), answer_(std::min<uint32_t>(kAnswerTokens, limit / 4)),
        kept_(std::move(kept)) {}

  uint32_t limit() const { return limit_; }
  uint32_t answer() const { return answer_; }
  const LlamaRun& tool() const { return run_; }
  std::size_t runs() const { return runs_; }
  std::size_t reused() const { return reused_; }

  // The context the first run over `prompt` gets.
  uint32_t context_for(const std::string& prompt) const {
    const auto estimate = static_cast<uint64_t>(std::ceil(static_cast<double>(prompt.size()) / bytes_per_token_));
    return std::min(limit_, round_up_tokens(estimate + answer_ + 4));
  }
  uint32_t largest_context() const { return largest_ctx_; }

  // The most transcript (in bytes) a run may carry beside `overhead_bytes` of prompt.
  std::size_t transcript_budget(std::size_t overhead_bytes) const {
    const double tokens = static_cast<double>(limit_) - answer_ - 4;
    const double room = tokens > 0 ? tokens * bytes_per_token_ * 0.9 : 0;
    return room > static_cast<double>(overhead_bytes) ? static_cast<std::size_t>(room) - overhead_bytes : 0;
  }

  // One run over `prompt`, with a context sized to it and the answer. A refusal whose real
  // token count still fits the limit is run again with that context at once; beyond the
  // limit it is answered as an overflow, with what a part may hold now.
  // `part` (from 1; 0 for a combine run) names the part whose answer may have been kept from
  // exactly this run made before.
  PartAnswer run(const std::string& prompt, std::size_t overhead_bytes,
                 const std::function<std::expected<records::GeneratedRecap, records::SummaryError>(std::string_view)>& read,
                 std::size_t part = 0) {
    uint32_t ctx = context_for(prompt);
    if (part > 0 && kept_) {
      if (auto kept = kept_(llama_run_key(run_, prompt, ctx, answer_, part))) {
        ++reused_;
        log::info(kLocalLlmTarget, "Took the part's recap made during the recording", {{"part", part}});
        return PartAnswer::of(read(*kept));
      }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      ++runs_;
      largest_ctx_ = std::max(largest_ctx_, ctx);
      ToolAnswer answer = run_tool(run_, prompt, ctx, answer_);
      if (!answer.too_long) {
        if (!answer.output) return PartAnswer::of(std::unexpected(std::move(answer.output.error())));
        return PartAnswer::of(read(*answer.output));
      }
      const auto [tokens, max] = *answer.too_long;
      if (tokens > 0) {
        bytes_per_token_ = std::min(bytes_per_token_, static_cast<double>(prompt.size()) / static_cast<double>(tokens));
      }
      log::warn(kLocalLlmTarget, "llama-cli found the prompt longer than its context",
                {{"prompt_tokens", tokens}, {"max_tokens", max}, {"ctx_size", ctx}, {"context_limit", limit_},
                 {"bytes_per_token", fmt::format("{:.2f}", bytes_per_token_)}});
      const uint64_t needed = tokens + answer_ + 4;
      if (needed > limit_ || round_up_tokens(needed) <= ctx) break;
      ctx = std::min(limit_, round_up_tokens(needed));
    }
    return PartAnswer::overflow(transcript_budget(overhead_bytes));
  }

 private:
  LlamaRun run_;
  uint32_t limit_;
  uint32_t answer_;
  KeptAnswer kept_;
  double bytes_per_token_ = kBytesPerTokenEstimate;
  std::size_t runs_ = 0;
  std::size_t reused_ = 0;
  uint32_t largest_ctx_ = 0;
};

}  // namespace

uint32_t local_context_limit(const std::optional<GgufContextFacts>& facts, uint64_t memory_bytes,
                             std::optional<uint32_t> cap) {
  uint64_t limit = kDefaultContextTokens;
  if (facts && facts->context_length) limit = *facts->context_length;
  limit = std::min<uint64_t>(limit, kMaxContextTokens);
  if (facts && facts->kv_bytes_per_token && memory_bytes > 0) {
    const uint64_t held = memory_bytes / 4 / *facts->kv_bytes_per_token;
    // Never below what every supported model has always been given.
    limit = std::min(limit, std::max<uint64_t>(held / 256 * 256, std::min<uint64_t>(limit, kDefaultContextTokens)));
  }
  if (cap) limit = std::min<uint64_t>(limit, *cap);
  return static_cast<uint32_t>(limit);
}

std::optional<std::pair<uint64_t, uint64_t>> prompt_too_long(std::string_view stderr_text) {
  static const std::regex pattern(R"(prompt is too long \((\d+) tokens, max (\d+)\))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(stderr_text.begin(), stderr_text.end(), m, pattern)) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{std::stoull(m[1].str()), std::stoull(m[2].str())};
}

std::string build_local_prompt(records::LocalLlmModel model, records::PersonaId persona_id,
                               std::string_view formatted_transcript) {
  const persona::Persona& persona = persona::persona_by_id(persona_id);
  return in_chat_template(model, persona.local_system_prompt,
                          recap_user_message(persona.user_instruction, formatted_transcript));
}

std::string build_local_combine_prompt(records::LocalLlmModel model, records::PersonaId persona_id,
                                       std::string_view notes, std::size_t parts) {
  const persona::Persona& persona = persona::persona_by_id(persona_id);
  return in_chat_template(model, persona.local_system_prompt, combine_user_message(notes, parts));
}

namespace {

// What every recap of one transcript shares: its tool and model, its context limit, the
// prompt's own size and the size of its parts.
struct LocalPlan {
  LlamaRun run;
  uint32_t limit = 0;
  std::size_t overhead = 0;
  std::size_t part_size = 0;
};

std::expected<LocalPlan, records::SummaryError> plan_local_recap(std::string_view transcript_text,
                                                                 const std::filesystem::path& bin_dir,
                                                                 const std::filesystem::path& models_dir,
                                                                 records::LocalLlmModel model, records::PersonaId persona,
                                                                 const LocalRecapOptions& options) {
  (void)persona::persona_by_id(persona);
  // Notices of the program alone are no transcript to recap.
  if (text::trim(speech_only(transcript_text)).empty()) return std::unexpected(records::SummaryError::empty_transcript());

  auto run = prepare_llama_run(bin_dir, models_dir, model, options);
  if (!run) return std::unexpected(run.error());
  std::optional<GgufContextFacts> facts;
  if (auto read = read_gguf_context_facts(run->model_path)) {
    facts = std::move(*read);
  } else {
    log::warn(kLocalLlmTarget, "The model file's context length could not be read; the default context is used",
              {{"model_path", run->model_path.string()}, {"error", read.error()}});
  }
  const uint32_t limit = local_context_limit(facts, physical_memory_bytes(), options.max_context_tokens);
  const std::size_t overhead = build_local_prompt(model, persona, "").size() + 1;
  const std::size_t part_size = LocalRuns(*run, limit).transcript_budget(overhead);
  log::info(kLocalLlmTarget, "Generating local LLM recap via llama-cli",
            {{"model", records::debug_name(model)},
             {"model_path", run->model_path.string()},
             {"transcript_len", transcript_text.size()},
             {"n_threads", run->n_threads},
             {"context_limit", limit},
             {"model_context", facts ? facts->context_length : std::nullopt},
             {"part_size", part_size}});
  if (part_size < 256) {
    return std::unexpected(local_failed(fmt::format(
        "The local model's context of {} tokens is too small to hold the recap prompt and a part of the transcript.",
        limit)));
  }
  return LocalPlan{std::move(*run), limit, overhead, part_size};
}

}  // namespace

std::string llama_run_key(const LlamaRun& run, std::string_view prompt, uint32_t ctx_tokens, uint32_t answer_tokens,
                          std::size_t part) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kRecapPartKind, file_identity(run.tool), file_identity(run.model_path),
                     ctx_tokens, answer_tokens, part, common::sha256_hex(prompt));
}

AheadStep recap_part_ahead(std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
                           const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir,
                           records::LocalLlmModel model, records::PersonaId persona, const LocalRecapOptions& options,
                           const AheadHooks& hooks) {
  auto plan = plan_local_recap(transcript_text, bin_dir, models_dir, model, persona, options);
  if (!plan) return AheadStep::Nothing;
  plan->run.background = true;
  plan->run.n_threads = std::max(1u, hooks.threads);
  LocalRuns runs(plan->run, plan->limit);
  TranscriptSplitter transcript(transcript_text, segments, SizeMeasure::Bytes);
  const std::vector<TranscriptPart> parts = transcript.split_all(plan->part_size);
  // The last part may still grow; a transcript of one part is one run after the stop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (recap_should_stop(options.should_stop)) return AheadStep::Nothing;
    const std::string prompt = build_local_prompt(model, persona, parts[i].text);
    const uint32_t ctx = runs.context_for(prompt);
    const std::string key = llama_run_key(runs.tool(), prompt, ctx, runs.answer(), i + 1);
    if (hooks.done && hooks.done(key)) continue;
    ToolAnswer answer = run_tool(runs.tool(), prompt, ctx, runs.answer());
    if (!answer.output || answer.too_long) return AheadStep::Failed;
    if (hooks.keep && !hooks.keep(key, *answer.output)) return AheadStep::Failed;
    log::info(kLocalLlmTarget, "Recapped a part of the transcript during the recording",
              {{"part", i + 1}, {"parts_so_far", parts.size()}});
    return AheadStep::Ran;
  }
  return AheadStep::Nothing;
}

std::expected<records::GeneratedRecap, records::SummaryError> generate_local_recap(
    std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
    const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir, records::LocalLlmModel model,
    records::PersonaId persona, const LocalRecapOptions& options) {
  auto plan = plan_local_recap(transcript_text, bin_dir, models_dir, model, persona, options);
  if (!plan) return std::unexpected(plan.error());
  LocalRuns runs(std::move(plan->run), plan->limit, options.kept_answer);
  TranscriptSplitter transcript(transcript_text, segments, SizeMeasure::Bytes);
  const std::size_t overhead = plan->overhead;
  const std::size_t part_size = plan->part_size;

  auto read_recap = [persona](std::string_view output) { return parse_local_llm_output(output, persona); };
  // One part of several may hold nothing worth a list (a stretch of small talk): only the
  // whole recap has to say something, and the joined one always has its summary.
  auto read_part = [persona](std::string_view output) -> std::expected<records::GeneratedRecap, records::SummaryError> {
    auto parsed = recap_json_in(output);
    if (!parsed) return extraction_failed(output);
    records::GeneratedRecap recap = recap_fields(*parsed, persona);
    recap.source = "llm-local";
    return recap;
  };
  PartsRecapper recapper;
  recapper.measure = SizeMeasure::Bytes;
  recapper.part_size = part_size;
  recapper.run_part = [&](const TranscriptPart& part, std::size_t number, std::size_t count) {
    const std::string prompt = build_local_prompt(model, persona, part.text);
    return count == 1 ? runs.run(prompt, overhead, read_recap) : runs.run(prompt, overhead, read_part, number);
  };
  recapper.run_combine = [&](std::string_view notes, std::size_t parts) {
    const std::string prompt = build_local_combine_prompt(model, persona, notes, parts);
    return runs.run(prompt, prompt.size() + 1 - notes.size(), read_recap);
  };
  recapper.should_stop = options.should_stop;
  recapper.on_part = options.on_part;
  recapper.log_target = kLocalLlmTarget;
  auto recap = recap_in_parts(transcript, recapper);
  log::info(kLocalLlmTarget, "Local LLM recap finished",
            {{"runs", runs.runs()}, {"reused_parts", runs.reused()}, {"largest_ctx_size", runs.largest_context()}, {"ok", recap.has_value()}});
  return recap;
}

std::expected<std::string, records::SummaryError> run_llama_cli(const LlamaRun& run, std::string_view prompt,
                                                                uint32_t answer_tokens) {
  return run_tool(run, prompt, kDefaultContextTokens, answer_tokens).output;
}

std::expected<records::GeneratedRecap, records::SummaryError> parse_local_llm_output(std::string_view output,
                                                                                      records::PersonaId persona) {
  auto parsed = recap_json_in(output);
  if (!parsed) return extraction_failed(output);
  return recap_from_json(*parsed, persona);
}

std::expected<records::GeneratedRecap, records::SummaryError> recap_from_json(const nlohmann::json& value,
                                                                               records::PersonaId persona) {
  records::GeneratedRecap recap = recap_fields(value, persona);
  if (!recap.summary && recap.key_points.empty() && recap.action_items.empty()) {
    return std::unexpected(local_failed("Local LLM produced empty recap — no summary, key points, or action items."));
  }
  log::info(kLocalLlmTarget, "Local LLM recap generated",
            {{"key_points", recap.key_points.size()},
             {"action_items", recap.action_items.size()},
             {"decisions", recap.decisions.size()},
             {"persona_insights_len", local_length_of(recap.persona_insights)}});
  recap.source = "llm-local";
  return recap;
}

std::vector<records::ModelInfo> list_local_models(const std::filesystem::path& models_dir,
                                                  const std::vector<records::LocalLlmModel>& models) {
  std::vector<records::ModelInfo> out;
  out.reserve(models.size());
  for (records::LocalLlmModel model : models) {
    const LocalModelSpec& spec = local_model_spec(model);
    out.push_back(records::ModelInfo{std::string(records::to_string(model)), std::string(spec.display_name),
                                     spec.size_mb, can_stat(models_dir / spec.file_name)});
  }
  return out;
}

}  // namespace tw::summary
