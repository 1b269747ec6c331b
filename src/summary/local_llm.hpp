// Local recap: one run of the llama.cpp command-line tool with a quantized model and the
// persona's compact prompt; the recap JSON is read from the tool's standard output.
#pragma once

#include "records/capture.hpp"
#include "records/enums.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"
#include "summary/gguf.hpp"
#include "summary/llm.hpp"
#include "summary/recap_parts.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::summary {

enum class ChatTemplate { GemmaTurns, PhiTags };

struct LocalModelSpec {
  records::LocalLlmModel model;
  std::string_view file_name;     // in the models folder
  std::string_view display_name;
  uint32_t size_mb;
  ChatTemplate chat_template;
};

const LocalModelSpec& local_model_spec(records::LocalLlmModel model);

inline constexpr std::string_view kLlamaCliName = "llama-cli";

// The context of one run. A transcript longer than a run's context takes is recapped in
// parts, so the context is sized to the prompt (and the answer) within the model's own
// limit, which its file states; a model whose file does not say gets the context every
// supported model takes.
inline constexpr uint32_t kDefaultContextTokens = 8192;
// A bound on any run's context whatever the model could take: the key and value cache grows
// with it, and a small model's recap of a long context is no better than one in parts.
inline constexpr uint32_t kMaxContextTokens = 32768;
// The answer's bound (a recap is a few hundred words), lowered to a quarter of a small context.
inline constexpr uint32_t kAnswerTokens = 2048;
// Bytes of prompt per token assumed before the tool has said how many tokens a prompt made:
// below what the models' tokenizers reach on transcripts (with their times and names) in
// the languages they serve, so a part sized by it fits; a denser model's first overflow
// gives the real figure.
inline constexpr double kBytesPerTokenEstimate = 2.0;

// The tool's answer kept for a run's key, when there is one.
using KeptAnswer = std::function<std::optional<std::string>(const std::string& key)>;

struct LocalRecapOptions {
  // Logical processors of the machine; absent = ask the system.
  std::optional<unsigned> logical_processors;
  // The most context (in tokens) a run may have, below the model's own limit; absent = none.
  std::optional<uint32_t> max_context_tokens;
  // Told before each part's run of a recap made in parts: (part from 1, parts expected).
  std::function<void(std::size_t, std::size_t)> on_part;
  // A run's own reason to stop between parts (the program's quit is always one).
  StopHook should_stop;
  // The tool's answer kept from exactly the run whose key (llama_run_key) is given, made
  // before (during the recording); a part whose run has one is not run again.
  KeptAnswer kept_answer;
};

// The most context one run gets: the model's trained context (kDefaultContextTokens when
// the facts have none), at most kMaxContextTokens, no more than a quarter of `memory_bytes`
// holds as key and value cache, and at most `cap`.
uint32_t local_context_limit(const std::optional<GgufContextFacts>& facts, uint64_t memory_bytes,
                             std::optional<uint32_t> cap);

std::expected<records::GeneratedRecap, records::SummaryError> generate_local_recap(
    std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
    const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir, records::LocalLlmModel model,
    records::PersonaId persona, const LocalRecapOptions& options = {});

// The bin folder's copy of the tool, else the first one on the search path.
std::expected<std::filesystem::path, records::SummaryError> find_llama_cli(const std::filesystem::path& bin_dir);

// Half the logical processors, rounded down, at least 1.
unsigned llama_thread_count(unsigned logical_processors);

// The tool's arguments after the program's own path: the model, the run's settings (its
// context and answer bound in tokens) and the file that holds the prompt.
std::vector<std::string> llama_cli_args(const std::filesystem::path& model_path, unsigned n_threads,
                                        const std::string& prompt_file, uint32_t ctx_tokens = kDefaultContextTokens,
                                        uint32_t answer_tokens = kAnswerTokens);

// What one run of the tool needs, checked: the tool, the model file and the thread count.
struct LlamaRun {
  std::filesystem::path tool;
  std::filesystem::path model_path;
  unsigned n_threads = 1;
  // Runs beside a recording: at idle priority, in the idle scheduling class.
  bool background = false;
};

// The first line of a kept part answer's key (live_results' kind of it).
inline constexpr std::string_view kRecapPartKind = "recap-part";

// The key of one run of the tool over a part of a recap in parts: the tool's and the
// model's files, the run's context and answer bounds, the part's place and the whole prompt
// (the part's text, the model's template and the persona's prompt). The thread count and
// priority are left out: they change how fast the answer comes, not what it is given.
std::string llama_run_key(const LlamaRun& run, std::string_view prompt, uint32_t ctx_tokens, uint32_t answer_tokens,
                          std::size_t part);

enum class AheadStep { Nothing, Ran, Failed };

struct AheadHooks {
  // Whether the run of `key` was made and kept already.
  std::function<bool(const std::string& key)> done;
  // Keeps the tool's answer under `key`; false when it could not be kept.
  std::function<bool(const std::string& key, const std::string& output)> keep;
  unsigned threads = 1;
};

// A part of the recap in parts made ahead while the transcript still grows: of the parts
// generate_local_recap cuts `transcript_text` into, every one but the last (the rest of the
// meeting may still change it) is run once, in the background with `hooks.threads`,
// unless `hooks.done` says its run is kept; `hooks.keep` gets the answer under the key that
// the recap looks up (LocalRecapOptions::kept_answer). At most one run per call: Ran when
// one was made, Failed when it failed or was not kept, Nothing when none is left to make.
AheadStep recap_part_ahead(std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
                           const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir,
                           records::LocalLlmModel model, records::PersonaId persona, const LocalRecapOptions& options,
                           const AheadHooks& hooks);

// The tool (find_llama_cli) and the model's file in the models folder, each failure in the
// recap's words ("Local LLM model not found: {}. Download it from Settings → Local AI.").
std::expected<LlamaRun, records::SummaryError> prepare_llama_run(const std::filesystem::path& bin_dir,
                                                                 const std::filesystem::path& models_dir,
                                                                 records::LocalLlmModel model,
                                                                 const LocalRecapOptions& options = {});

// Runs the tool once on `prompt` (handed over in a private file) with kDefaultContextTokens
// of context and answers its standard output. The program's quit or the run's cancel ends
// it: the error is then the cancelled kind.
std::expected<std::string, records::SummaryError> run_llama_cli(const LlamaRun& run, std::string_view prompt,
                                                                uint32_t answer_tokens = kAnswerTokens);

// `text` as the tool's tokenizer reads plain text: the tool reads every control token of the
// model written in a prompt as that token ("</s>" as the end of the text, "<|end|>" or
// "<end_of_turn>" as the end of a turn), so each run shaped like one ("<…>" or "[@…@]"
// without white space) gets a zero width space after its opening character. Nothing else
// changes.
std::string as_plain_model_text(std::string_view text);

// The model's chat template around a system prompt and the turns of a conversation (user,
// assistant, …, user, the last one the model answers); the turns are plain text
// (as_plain_model_text).
std::string chat_template_prompt(records::LocalLlmModel model, std::string_view system_prompt,
                                 const std::vector<ChatMessage>& turns);

// The whole prompt the tool receives: the model's chat template around the persona's
// compact system prompt and the user message with the transcript (or the part of it) whole.
std::string build_local_prompt(records::LocalLlmModel model, records::PersonaId persona,
                               std::string_view formatted_transcript);

// The prompt of the run that writes one summary from the notes of `parts` parts.
std::string build_local_combine_prompt(records::LocalLlmModel model, records::PersonaId persona,
                                       std::string_view notes, std::size_t parts);

// The tool's refusal of a prompt longer than its context, "prompt is too long (N tokens,
// max M)" on standard error: N and M.
std::optional<std::pair<uint64_t, uint64_t>> prompt_too_long(std::string_view stderr_text);

// Reads the recap from the tool's output with the cloud answer's reader (recap_json_in and
// recap_fields): a recap needs a summary, key points or action items.
std::expected<records::GeneratedRecap, records::SummaryError> parse_local_llm_output(std::string_view output,
                                                                                      records::PersonaId persona);
std::expected<records::GeneratedRecap, records::SummaryError> recap_from_json(const nlohmann::json& value,
                                                                               records::PersonaId persona);

std::vector<records::ModelInfo> list_local_models(const std::filesystem::path& models_dir,
                                                  const std::vector<records::LocalLlmModel>& models);

}  // namespace tw::summary
