// Local recap over the llama.cpp command-line tool. The prompt, which carries the whole
// transcript, reaches the tool through a private temporary file rather than its command
// line, where every local user could read it.
#include "summary/local_llm.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/processors.hpp"
#include "common/run_stop.hpp"
#include "common/scratch.hpp"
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

#include <array>
#include <cerrno>
#include <cstring>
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
                                        const std::string& prompt_file, unsigned n_predict) {
  // The tool writes the model's answer through its own logger, so turning the logger off
  // ("--log-disable") leaves standard output empty: only its errors are kept instead, which
  // also puts the reason for a failure first on standard error. Its defaults are
  // interactive: a model that carries a chat template (every instruction-tuned model does)
  // starts a conversation, wrapping our already templated prompt in one more user turn and
  // asking for the next one, and the prompt, which holds the recap's JSON example, is
  // printed back before the answer. Both are turned off so that one run prints the answer
  // alone and quits. (After an answer the model ended itself the tool adds " [end of
  // text]"; the reading of the recap takes the JSON object before it.)
  return {"-m", model_path.string(), "--threads", std::to_string(n_threads), "-n", std::to_string(n_predict), "--ctx-size", "8192",
          "--temp", "0.2", "--repeat-penalty", "1.1", "--log-verbosity", "1", "-f", prompt_file, "-no-cnv",
          "--no-display-prompt"};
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

std::string chat_template_prompt(records::LocalLlmModel model, std::string_view system_prompt,
                                 const std::vector<ChatMessage>& turns) {
  std::string out;
  const bool phi = local_model_spec(model).chat_template == ChatTemplate::PhiTags;
  if (phi) out = fmt::format("<|system|>\n{}<|end|>\n", system_prompt);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const bool user = turns[i].role != "assistant";
    if (phi) {
      fmt::format_to(std::back_inserter(out), "<|{}|>\n{}<|end|>\n", user ? "user" : "assistant", turns[i].content);
    } else if (user && i == 0) {
      // Gemma has no system turn: the system prompt opens the first user turn.
      fmt::format_to(std::back_inserter(out), "<start_of_turn>user\n{}\n\n{}<end_of_turn>\n", system_prompt,
                     turns[i].content);
    } else {
      fmt::format_to(std::back_inserter(out), "<start_of_turn>{}\n{}<end_of_turn>\n", user ? "user" : "model",
                     turns[i].content);
    }
  }
  out.append(phi ? "<|assistant|>\n" : "<start_of_turn>model\n");
  return out;
}

std::string build_local_prompt(records::LocalLlmModel model, records::PersonaId persona_id,
                               std::string_view formatted_transcript) {
  const persona::Persona& persona = persona::persona_by_id(persona_id);
  std::string_view transcript = formatted_transcript;
  if (transcript.size() > kLocalTranscriptCapChars) {
    transcript = text::first_chars_bytewise_invalid(transcript, kLocalTranscriptCapChars);
  }
  return chat_template_prompt(model, persona.local_system_prompt,
                              {{"user", recap_user_message(persona.user_instruction, transcript)}});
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

std::expected<std::string, records::SummaryError> run_llama_cli(const LlamaRun& run, std::string_view prompt,
                                                                unsigned n_predict) {
  // The tool drops one trailing line feed from a prompt file; the extra one keeps the
  // prompt's own closing line feed.
  auto prompt_file = PromptFile::create(std::string(prompt) + "\n");
  // A prompt file that cannot be made is no sign of a missing tool: the failure says which it is.
  if (!prompt_file) {
    log::error(kLocalLlmTarget, "Failed to create the prompt file", {{"error", prompt_file.error()}});
    return std::unexpected(local_failed(fmt::format("Failed to create the prompt file: {}", prompt_file.error())));
  }

  std::vector<std::string> argv = llama_cli_args(run.model_path, run.n_threads, prompt_file->path(), n_predict);
  argv.insert(argv.begin(), run.tool.string());
  auto ran = platform::run_process(argv);
  if (platform::ended_by_stop(ran)) {
    log::info(kLocalLlmTarget, common::cancelled_by_stop("llama-cli run"));
    return std::unexpected(records::SummaryError::cancelled());
  }
  if (!ran) return std::unexpected(local_failed(fmt::format("Failed to run llama-cli: {}", ran.error().message)));

  if (ran->exit_code == 0 && !ran->term_signal) {
    std::string output = text::utf8_lossy(ran->stdout_text);
    log::debug(kLocalLlmTarget, "llama-cli output received", {{"output_len", output.size()}});
    return output;
  }

  const std::string stderr_text = text::utf8_lossy(ran->stderr_text);
  // The tool's diagnostics can quote the prompt, so only their length is logged above DEBUG.
  log::error(kLocalLlmTarget, "llama-cli failed", {{"exit_code", ran->exit_code}, {"stderr_len", stderr_text.size()}});
  log::debug(kLocalLlmTarget, "llama-cli standard error", {{"stderr", std::string(text::first_chars_bytewise_invalid(stderr_text, 500))}});
  return std::unexpected(local_failed(fmt::format("llama-cli exited with code {}: {}", ran->exit_code,
                                            text::first_chars_bytewise_invalid(stderr_text, 200))));
}

std::expected<records::GeneratedRecap, records::SummaryError> generate_local_recap(
    std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
    const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir, records::LocalLlmModel model,
    records::PersonaId persona, const LocalRecapOptions& options) {
  (void)persona::persona_by_id(persona);
  // Notices of the program alone are no transcript to recap.
  if (text::trim(speech_only(transcript_text)).empty()) return std::unexpected(records::SummaryError::empty_transcript());

  auto run = prepare_llama_run(bin_dir, models_dir, model, options);
  if (!run) return std::unexpected(run.error());

  const std::string formatted = format_transcript_for_llm(transcript_text, segments);
  const std::size_t transcript_len =
      formatted.size() > kLocalTranscriptCapChars ? text::first_chars_bytewise_invalid(formatted, kLocalTranscriptCapChars).size()
                                                  : formatted.size();
  log::info(kLocalLlmTarget, "Generating local LLM recap via llama-cli",
            {{"model", records::debug_name(model)},
             {"model_path", run->model_path.string()},
             {"transcript_len", transcript_len},
             {"n_threads", run->n_threads}});

  auto output = run_llama_cli(*run, build_local_prompt(model, persona, formatted));
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_local_llm_output(*output, persona);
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
