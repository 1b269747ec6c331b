// What the model recap engines share (the transcript as models read it, the reading of a
// chat-completion answer, code-fence removal) and the cloud recap client with its direct
// (OpenAI-compatible or Azure-hosted) and proxy routes.
#pragma once

#include "circuit_breaker/circuit_breaker.hpp"
#include "net/proxy.hpp"
#include "records/enums.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::summary {

using RecapResult = std::expected<records::GeneratedRecap, records::SummaryError>;

// A time as the transcript lines write it: whole minutes (never folded into hours), a
// colon and two-digit seconds ("62:05"); negative times and NaN are 00:00.
std::string transcript_clock(double secs);

// One "[mm:ss - mm:ss] Label: text" line per run of one speaker; the plain text when there
// are no segments or every segment is blank.
std::string format_transcript_for_llm(std::string_view plain_text,
                                      const std::vector<records::TranscriptSegment>& segments);

// A transcript time as models read it: "mm:ss" of the whole seconds (truncated; negative
// and NaN give 0), the minutes never folded into hours (3,725 s are "62:05").
std::string transcript_clock(double secs);

// A segment's speaker as models read it: an empty label and "speaker_0" are "Speaker".
std::string_view transcript_speaker(std::string_view speaker_label);

// Drops a leading "```json" (or "```") and a trailing "```". The caller trims before and after.
std::string_view strip_code_fence(std::string_view text);

// A list element of a chat answer as text: strings unchanged, {owner, task, due_date |
// deadline} objects as "owner to task (by due)", anything else dropped.
std::optional<std::string> normalize_action_item(const nlohmann::json& element);

// The recap object in a model's answer text, as both recap routes read it: the text itself
// as JSON, else the text inside a code fence, else the first balanced "{…}" in it (a lead-in
// such as "Sure! Here is the recap:" before it and words after it are passed over). When
// none parses, the error is the JSON reader's text for the fence-stripped answer.
std::expected<nlohmann::json, std::string> recap_json_in(std::string_view content);

// The recap fields of a model's recap object for `persona`: the summary when it is a
// string, the four lists through normalize_action_item, and the persona's block (not for the
// general persona). `source` is left empty.
records::GeneratedRecap recap_fields(const nlohmann::json& parsed, records::PersonaId persona);

// The text a chat-completion answer carries (the first choice's message): the service's
// "error" and an empty content are failures, a truncated answer only a warning.
std::expected<std::string, records::SummaryError> chat_response_content(const nlohmann::json& answer);

// Reads a chat-completion answer into a recap for `persona`.
RecapResult parse_chat_response(const nlohmann::json& answer, records::PersonaId persona);

// The request sent to a chat model for one transcript (both routes share it). A prepared
// transcript of more characters than a part holds is recapped in parts of at most that
// many, one request each, and the parts' recaps joined: no request grows past it and no
// part of the meeting is left out.
inline constexpr std::size_t kCloudPartChars = 48'000;
inline constexpr int kMaxCompletionTokens = 16000;
inline constexpr std::string_view kDefaultChatModel = "gpt-4o-mini";
inline constexpr std::string_view kOpenAiChatCompletionsUrl = "https://api.openai.com/v1/chat/completions";

// The recap request's user message: the persona's instruction, the format rule and the
// transcript between its markers.
std::string recap_user_message(std::string_view user_instruction, std::string_view prepared_transcript);

// Seams of the cloud client. The defaults are the production values.
struct CloudRecapOptions {
  circuit_breaker::CircuitBreaker* breaker = &circuit_breaker::RECAP_BREAKER;
  // Waits between attempts (empty = really sleep).
  circuit_breaker::Sleeper sleep;
  // Proxy decision inputs (system proxy source, reachability time-out).
  net::ProxyChoiceOptions proxy_options;
  // Address of the public chat-completions service.
  std::string openai_chat_url = std::string(kOpenAiChatCompletionsUrl);
  // Per-route time-outs; zero keeps the route's own value.
  std::chrono::milliseconds direct_timeout{0};
  std::chrono::milliseconds proxy_timeout{0};
  std::chrono::milliseconds proxy_connect_timeout{0};
  // The most characters of prepared transcript one request carries.
  std::size_t part_chars = kCloudPartChars;
  // A run's own reason to stop between parts (the program's quit is always one).
  std::function<bool()> should_stop;
};

// One message of a chat-completion request.
struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// The messages of one request, made once the breaker allowed the call.
using ChatMessagesMaker = std::function<std::vector<ChatMessage>()>;

// How a request names itself in the log at its start, on each route, and the length of
// the transcript text it was made from.
struct ChatCallLog {
  std::string_view direct_start;
  std::string_view proxy_start;
  std::size_t transcript_len = 0;
};

// The answer of a chat-completion service, read as JSON, or why there is none. The program's
// quit ends a request under way and the waits between attempts: the error is then the
// cancelled kind and no outcome is recorded on the breaker.
using ChatCompletionResult = std::expected<nlohmann::json, records::SummaryError>;

// One chat-completion exchange on the direct route (the recap's addresses, headers, retry
// rule and breaker), with the body's `model` from `model` (the default model when absent).
ChatCompletionResult chat_completion_direct(const std::string& key, const std::optional<std::string>& endpoint,
                                            const std::optional<std::string>& chat_deployment,
                                            const std::optional<std::string>& model,
                                            const ChatMessagesMaker& messages, const ChatCallLog& log_text,
                                            const CloudRecapOptions& options = {});

// The same exchange through the maker's proxy service ("{base}/api/recap"); its body has no
// `model`, the service chooses.
ChatCompletionResult chat_completion_via_proxy(const std::optional<std::string>& proxy_address,
                                               const std::optional<std::string>& account_token,
                                               const std::string& app_token, const ChatMessagesMaker& messages,
                                               const ChatCallLog& log_text, const CloudRecapOptions& options = {});

// Straight to an OpenAI-compatible service with the user's own key: Azure-hosted when
// `endpoint` is present and not empty, the public service otherwise. Blocks the calling
// thread for the requests and the waits between attempts.
RecapResult recap_openai_direct(const std::string& key, const std::optional<std::string>& endpoint,
                                const std::optional<std::string>& chat_deployment,
                                const std::optional<std::string>& model, std::string_view transcript_text,
                                const std::vector<records::TranscriptSegment>& segments,
                                records::PersonaId persona, const CloudRecapOptions& options = {});

// Through the maker's proxy service ("{base}/api/recap"), authorised by the application
// token and, when given, the account's access token. Blocks like the direct route.
RecapResult recap_via_proxy(const std::optional<std::string>& proxy_address,
                            const std::optional<std::string>& account_token, std::string_view transcript_text,
                            const std::vector<records::TranscriptSegment>& segments, const std::string& app_token,
                            records::PersonaId persona, const CloudRecapOptions& options = {});

// The cloud recap inputs of full processing, owned by the step for its run.
struct CloudRecapInputs {
  std::optional<std::string> app_token;      // built-in token when the own provider is off
  std::optional<std::string> key;            // own key when the own provider is on and set
  std::optional<std::string> account_token;  // the linked account's access token
  std::optional<std::string> proxy_address;  // the httpProxy setting
  std::optional<std::string> endpoint;
  std::optional<std::string> chat_deployment;
  std::optional<std::string> model;
  std::string transcript_text;
  std::vector<records::TranscriptSegment> segments;
  records::PersonaId persona = records::PersonaId::General;
};

// Chooses the route from the credentials: the proxy with an application token (which then
// needs the account token), else the direct route with the own key.
RecapResult generate_cloud_recap(CloudRecapInputs inputs, const CloudRecapOptions& options = {});

}  // namespace tw::summary
