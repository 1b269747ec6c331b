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
