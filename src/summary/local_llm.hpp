// Local recap: one run of the llama.cpp command-line tool with a quantized model and the
// persona's compact prompt; the recap JSON is read from the tool's standard output.
#pragma once

#include "records/capture.hpp"
#include "records/enums.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"
#include "summary/llm.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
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
inline constexpr std::size_t kLocalTranscriptCapChars = 24'000;

struct LocalRecapOptions {
  // Logical processors of the machine; absent = ask the system.
  std::optional<unsigned> logical_processors;
};

std::expected<records::GeneratedRecap, records::SummaryError> generate_local_recap(
    std::string_view transcript_text, const std::vector<records::TranscriptSegment>& segments,
    const std::filesystem::path& bin_dir, const std::filesystem::path& models_dir, records::LocalLlmModel model,
    records::PersonaId persona, const LocalRecapOptions& options = {});

// The bin folder's copy of the tool, else the first one on the search path.
std::expected<std::filesystem::path, records::SummaryError> find_llama_cli(const std::filesystem::path& bin_dir);

// Half the logical processors, rounded down, at least 1.
unsigned llama_thread_count(unsigned logical_processors);

// Tokens a recap may write.
inline constexpr unsigned kRecapPredictTokens = 2048;

// The tool's arguments after the program's own path: the model, the run's settings (at most
// `n_predict` tokens written) and the file that holds the prompt.
std::vector<std::string> llama_cli_args(const std::filesystem::path& model_path, unsigned n_threads,
                                        const std::string& prompt_file, unsigned n_predict = kRecapPredictTokens);

// What one run of the tool needs, checked: the tool, the model file and the thread count.
struct LlamaRun {
  std::filesystem::path tool;
  std::filesystem::path model_path;
  unsigned n_threads = 1;
};

// The tool (find_llama_cli) and the model's file in the models folder, each failure in the
// recap's words ("Local LLM model not found: {}. Download it from Settings → Local AI.").
std::expected<LlamaRun, records::SummaryError> prepare_llama_run(const std::filesystem::path& bin_dir,
                                                                 const std::filesystem::path& models_dir,
                                                                 records::LocalLlmModel model,
                                                                 const LocalRecapOptions& options = {});

// Runs the tool once on `prompt` (handed over in a private file) and answers its standard
// output. The program's quit ends the run: the error is then the cancelled kind.
std::expected<std::string, records::SummaryError> run_llama_cli(const LlamaRun& run, std::string_view prompt,
                                                                unsigned n_predict = kRecapPredictTokens);

// The model's chat template around a system prompt and the turns of a conversation (user,
// assistant, …, user, the last one the model answers).
std::string chat_template_prompt(records::LocalLlmModel model, std::string_view system_prompt,
                                 const std::vector<ChatMessage>& turns);

// The whole prompt the tool receives: the model's chat template around the persona's
// compact system prompt and the user message with the transcript (cut to 24,000
// characters when it is longer than 24,000 bytes).
std::string build_local_prompt(records::LocalLlmModel model, records::PersonaId persona,
                               std::string_view formatted_transcript);

// Reads the recap from the tool's output with the cloud answer's reader (recap_json_in and
// recap_fields): a recap needs a summary, key points or action items.
std::expected<records::GeneratedRecap, records::SummaryError> parse_local_llm_output(std::string_view output,
                                                                                      records::PersonaId persona);
std::expected<records::GeneratedRecap, records::SummaryError> recap_from_json(const nlohmann::json& value,
                                                                               records::PersonaId persona);

std::vector<records::ModelInfo> list_local_models(const std::filesystem::path& models_dir,
                                                  const std::vector<records::LocalLlmModel>& models);

}  // namespace tw::summary
