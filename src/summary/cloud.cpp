// Cloud chat-completion client: one request per attempt, at most three attempts under the
// "recap" breaker, on the direct route (own key, public or Azure-hosted service) or through
// the maker's proxy service, each ended by the program's quit. The recap and the questions
// about a meeting are its two uses; and the route choice of full processing.
#include "common/log.hpp"
#include "common/url.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "net/service_address.hpp"
#include "persona/persona.hpp"
#include "records/json.hpp"
#include "common/text.hpp"
#include "summary/llm.hpp"
#include "records/settings.hpp"
#include "summary/recap_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tw::summary {
namespace {

constexpr std::string_view kCloudTarget = "tallywick_lib::summary::llm";
constexpr std::size_t kBodyExcerptChars = 300;
constexpr std::size_t kReasonChars = 200;

using circuit_breaker::Attempt;

records::SummaryError failed(std::string text) { return records::SummaryError::generation_failed(std::move(text)); }

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

nlohmann::json request_body(const std::vector<ChatMessage>& messages, const std::optional<std::string>* model) {
  nlohmann::json body = nlohmann::json::object();
  body["max_completion_tokens"] = kMaxCompletionTokens;
  nlohmann::json list = nlohmann::json::array();
  for (const ChatMessage& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  body["messages"] = std::move(list);
  if (model != nullptr) {
    const std::string name = model->value_or(std::string(kDefaultChatModel));
    body["model"] = name;
    if (name != kDefaultChatModel) body["temperature"] = 0.2;
  }
  return body;
}

// The answer's whole body, as `send` reads it, through a stream that the program's quit
// ends (the transfer asks at least once a second).
std::expected<net::Response, net::HttpError> send_unless_quit(const net::Client& client, const net::Request& request) {
  net::Response response;
  net::StreamHandler handler;
  handler.on_head = [&response](int status, const std::vector<net::Header>& headers) {
    response.status = status;
    response.headers = headers;
    return true;
  };
  handler.on_chunk = [&response](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  handler.cancelled = [] { return common::stop_requested(); };
  auto streamed = client.stream(request, handler);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  response.status = streamed->status;
  return response;
}

// Whether a refusal says the request is longer than the model's context (the OpenAI-
// compatible services' "context_length_exceeded").
bool context_exceeded(int status, const std::string& body) {
  if (status != 400 && status != 413) return false;
  auto parsed = records::parse_json(text::utf8_lossy(body));
  if (!parsed || !parsed->is_object()) return false;
  const auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return false;
  const auto code = error->find("code");
  if (code != error->end() && code->is_string() && code->get<std::string>() == "context_length_exceeded") return true;
  const auto message = error->find("message");
  return message != error->end() && message->is_string() &&
         message->get<std::string>().find("maximum context length") != std::string::npos;
}

// What differs between the two routes.
struct Route {
  bool via_proxy = false;
  std::optional<std::string> manual_proxy;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  circuit_breaker::RetrySchedule schedule;
  // Everything below is filled in on the first attempt, after the breaker allowed the call.
  std::function<std::expected<std::string, std::string>()> url;
  std::vector<net::Header> headers;
  const std::optional<std::string>* model = nullptr;  // direct route only
  std::string proxy_base;                              // proxy route only, for the log
};

// An attempt's success is the parsed answer, kept beside the call (`answer` below).
using Outcome = Attempt<bool, records::SummaryError>;

// Sets `*too_long` (when given) once the service refused the request as longer than its
// model's context.
ChatCompletionResult run_route(const Route& route, const ChatMessagesMaker& messages, const ChatCallLog& log_text,
                               const CloudRecapOptions& options, bool* too_long = nullptr) {
  const bool proxy = route.via_proxy;

  std::optional<net::Client> client;
  net::Request request;
  nlohmann::json answer;

  circuit_breaker::CloudCall<bool, records::SummaryError> call;
  call.breaker = options.breaker != nullptr ? options.breaker : &circuit_breaker::RECAP_BREAKER;
  call.schedule = route.schedule;
  call.sleep = options.sleep ? options.sleep : circuit_breaker::real_sleeper();
  call.refused = [](const std::string& refusal) { return failed(refusal); };
  call.before_retry = [proxy](unsigned attempt, std::chrono::milliseconds delay) {
    log::warn(kCloudTarget, proxy ? "Retrying proxy recap call" : "Retrying chat completions API call",
              {{"attempt", attempt}, {"delay", seconds_text(delay)}});
  };
  call.exhausted = [proxy](unsigned attempts, const std::string& last_error) {
    return failed(proxy ? fmt::format("Proxy recap failed after {} attempts: {}", attempts, last_error)
                        : fmt::format("Chat completions API failed after {} attempts: {}", attempts, last_error));
  };
  call.attempt = [&](unsigned k) -> Outcome {
    // Nothing more is asked once the program is quitting.
    if (common::stop_requested()) return Outcome::fail(records::SummaryError::cancelled());
    if (!client) {
      net::ClientBuilder builder = net::choose_http_proxy(route.manual_proxy, options.proxy_options);
      builder.timeout(route.timeout);
      if (route.connect_timeout.count() > 0) builder.connect_timeout(route.connect_timeout);
      // The maker's service is reached at the checked address only: a redirect is its answer.
      if (proxy) builder.max_redirects(0);
      auto built = builder.build();
      if (!built) return Outcome::fail(failed(fmt::format("Failed to create HTTP client: {}", built.error().message)));
      client.emplace(std::move(*built));

      const std::string body = records::write_value(request_body(messages(), route.model));
      if (proxy) {
        log::info(kCloudTarget, log_text.proxy_start,
                  {{"transcript_len", log_text.transcript_len}, {"proxy_base", route.proxy_base}});
      } else {
        log::info(kCloudTarget, log_text.direct_start, {{"transcript_len", log_text.transcript_len}});
      }
      auto url = route.url();
      if (!url) return Outcome::fail(failed(url.error()));
      request = net::Request::post(*url);
      for (const auto& h : route.headers) {
        if (h.sensitive) {
          request.sensitive_header(h.name, h.value);
        } else {
          request.header(h.name, h.value);
        }
      }
      request.json_text(body);
    }

    auto sent = send_unless_quit(*client, request);
    if (!sent && common::stop_requested()) {
      log::info(kCloudTarget, common::cancelled_by_stop("Chat completion request"));
      return Outcome::fail(records::SummaryError::cancelled());
    }
    if (!sent) {
      const net::HttpError& e = sent.error();
      if (proxy) {
        std::string last = fmt::format("Proxy request failed: {}", e.chain(" -> "));
        log::warn(kCloudTarget, "Proxy request error",
                  {{"attempt", k}, {"error", last}, {"is_connect", e.is_connect()}, {"is_timeout", e.is_timeout()}});
        // On the proxy route a time-out (a connect time-out included) ends the call.
        if (e.is_connect() && !e.is_timeout()) return Outcome::transient(std::move(last));
        return Outcome::fail(failed(std::move(last)));
      }
      std::string last = fmt::format("API request failed: {}", e.message);
      if (e.is_connect() || e.is_timeout()) return Outcome::transient(std::move(last));
      return Outcome::fail(failed(std::move(last)));
    }

    const net::Response& response = *sent;
    if (response.success()) {
      auto parsed = records::parse_json(response.body);
      if (!parsed) {
        return Outcome::fail(failed(fmt::format(fmt::runtime(proxy ? "Failed to parse proxy response: {}"
                                                                    : "Failed to parse API response: {}"),
                                                parsed.error().text)));
      }
      answer = std::move(*parsed);
      return Outcome::success(true);
    }

    std::string last = fmt::format(fmt::runtime(proxy ? "Proxy returned {}" : "OpenAI API returned {}"), net::status_text(response.status));
    if (const std::string reason = net::service_reason(response.body, kReasonChars); !reason.empty()) last += ": " + reason;
    if (context_exceeded(response.status, response.body)) {
      if (too_long != nullptr) *too_long = true;
      log::warn(kCloudTarget, proxy ? "Proxy recap request is longer than the model's context"
                                    : "Chat completions request is longer than the model's context",
                {{"status", response.status}, {"attempt", k}});
      return Outcome::fail(failed(std::move(last)));
    }
    if (circuit_breaker::is_transient_status(response.status)) {
      log::warn(kCloudTarget, proxy ? "Transient proxy error, will retry" : "Transient API error, will retry",
                {{"status", response.status}, {"attempt", k}});
      return Outcome::transient(std::move(last));
    }
    const std::string body_text = text::utf8_lossy(response.body);
    log::error(kCloudTarget, proxy ? "Proxy error" : "OpenAI API error",
               {{"status", response.status}, {"body", std::string(text::first_chars_bytewise_invalid(body_text, kBodyExcerptChars))}});
    return Outcome::fail(failed(std::move(last)));
  };
  auto done = circuit_breaker::run_cloud_call(call);
  if (!done) return std::unexpected(std::move(done.error()));
  return answer;
}

Route direct_route(const std::string& key, const std::optional<std::string>& endpoint,
                   const std::optional<std::string>& chat_deployment, const std::optional<std::string>& model,
                   const CloudRecapOptions& options) {
  Route route;
  route.timeout = options.direct_timeout.count() > 0 ? options.direct_timeout : std::chrono::seconds(60);
  route.schedule = circuit_breaker::exponential_retry_delay;
  route.model = &model;
  const bool deployment_set = chat_deployment && !chat_deployment->empty();
  std::optional<std::expected<url::OwnService, std::string>> own;
  if (endpoint && !endpoint->empty()) own = url::own_service(*endpoint, deployment_set);
  const bool azure = own && *own && (*own)->azure;
  route.url = [own, chat_deployment, &options, azure]() -> std::expected<std::string, std::string> {
    if (!own) return options.openai_chat_url;
    if (!*own) return std::unexpected(own->error());
    if (!azure) return (*own)->openai_url("chat/completions");
    const std::string deployment = chat_deployment && !chat_deployment->empty()
                                       ? *chat_deployment
                                       : std::string(records::kDefaultAzureChatDeployment);
    return fmt::format("{}/openai/deployments/{}/chat/completions?api-version=2025-04-01-preview", (*own)->base,
                       url::percent_encode(deployment));
  };
  if (azure) {
    route.headers.push_back({"api-key", key, true});
  } else {
    route.headers.push_back({"Authorization", fmt::format("Bearer {}", key), true});
  }
  return route;
}

Route proxy_route(const std::optional<std::string>& proxy_address, const std::optional<std::string>& account_token,
                  const std::string& app_token, const CloudRecapOptions& options) {
  Route route;
  route.via_proxy = true;
  route.manual_proxy = proxy_address;
  route.timeout = options.proxy_timeout.count() > 0 ? options.proxy_timeout : std::chrono::seconds(300);
  route.connect_timeout =
      options.proxy_connect_timeout.count() > 0 ? options.proxy_connect_timeout : std::chrono::seconds(30);
  route.schedule = [](unsigned attempt) { return std::chrono::milliseconds(5000ull << (attempt - 1)); };
  route.proxy_base = net::proxy_api_base();
  route.url = [base = route.proxy_base]() -> std::expected<std::string, std::string> {
    std::string url = fmt::format("{}/api/recap", base);
    // The tokens never travel in the clear, except to a loopback address.
    if (auto ok = net::check_service_address(url); !ok) return std::unexpected(ok.error());
    return url;
  };
  route.headers.push_back({"x-ostrevin-app-token", app_token, true});
  if (account_token) route.headers.push_back({"Authorization", fmt::format("Bearer {}", *account_token), true});
  return route;
}

constexpr ChatCallLog kRecapLog{"Calling chat completions API for meeting recap", "Calling Ostrevin proxy for meeting recap"};

// The recap of the whole transcript through one route's exchange: one request when the
// prepared transcript fits a part, else one per part and one that combines the parts'
// summaries. An exchange is (messages, log texts, too-long flag).
template <typename Exchange>
RecapResult recap_through(Exchange&& exchange, std::string_view transcript_text,
                          const std::vector<records::TranscriptSegment>& segments, records::PersonaId persona_id,
                          const CloudRecapOptions& options) {
  const persona::Persona& persona = persona::persona_by_id(persona_id);
  auto request = [&](const std::string& user_message, std::size_t logged_len) {
    ChatCallLog log_text = kRecapLog;
    log_text.transcript_len = logged_len;
    bool too_long = false;
    auto answer = exchange(
        [&] {
          return std::vector<ChatMessage>{{"system", std::string(persona.system_prompt)}, {"user", user_message}};
        },
        log_text, &too_long);
    if (too_long) return PartAnswer::overflow(std::nullopt);
    if (!answer) return PartAnswer::of(std::unexpected(std::move(answer.error())));
    return PartAnswer::of(parse_chat_response(*answer, persona_id));
  };
  TranscriptSplitter transcript(transcript_text, segments, SizeMeasure::Chars);
  PartsRecapper recapper;
  recapper.measure = SizeMeasure::Chars;
  recapper.part_size = std::max<std::size_t>(options.part_chars, 1);
  recapper.run_part = [&](const TranscriptPart& part, std::size_t, std::size_t count) {
    // A transcript sent whole is logged with its own length, as before parts existed.
    const std::size_t logged = count == 1 ? transcript_text.size() : part.text.size();
    return request(recap_user_message(persona.user_instruction, part.text), logged);
  };
  recapper.run_combine = [&](std::string_view notes, std::size_t parts) {
    return request(combine_user_message(notes, parts), notes.size());
  };
  recapper.should_stop = options.should_stop;
  recapper.log_target = kCloudTarget;
  return recap_in_parts(transcript, recapper);
}

}  // namespace

ChatCompletionResult chat_completion_direct(const std::string& key, const std::optional<std::string>& endpoint,
                                            const std::optional<std::string>& chat_deployment,
                                            const std::optional<std::string>& model,
                                            const ChatMessagesMaker& messages, const ChatCallLog& log_text,
                                            const CloudRecapOptions& options) {
  return run_route(direct_route(key, endpoint, chat_deployment, model, options), messages, log_text, options);
}

ChatCompletionResult chat_completion_via_proxy(const std::optional<std::string>& proxy_address,
                                               const std::optional<std::string>& account_token,
                                               const std::string& app_token, const ChatMessagesMaker& messages,
                                               const ChatCallLog& log_text, const CloudRecapOptions& options) {
  return run_route(proxy_route(proxy_address, account_token, app_token, options), messages, log_text, options);
}

RecapResult recap_openai_direct(const std::string& key, const std::optional<std::string>& endpoint,
                                const std::optional<std::string>& chat_deployment,
                                const std::optional<std::string>& model, std::string_view transcript_text,
                                const std::vector<records::TranscriptSegment>& segments, records::PersonaId persona,
                                const CloudRecapOptions& options) {
  const Route route = direct_route(key, endpoint, chat_deployment, model, options);
  return recap_through(
      [&](const ChatMessagesMaker& messages, const ChatCallLog& log_text, bool* too_long) {
        return run_route(route, messages, log_text, options, too_long);
      },
      transcript_text, segments, persona, options);
}

RecapResult recap_via_proxy(const std::optional<std::string>& proxy_address,
                            const std::optional<std::string>& account_token, std::string_view transcript_text,
                            const std::vector<records::TranscriptSegment>& segments, const std::string& app_token,
                            records::PersonaId persona, const CloudRecapOptions& options) {
  const Route route = proxy_route(proxy_address, account_token, app_token, options);
  return recap_through(
      [&](const ChatMessagesMaker& messages, const ChatCallLog& log_text, bool* too_long) {
        return run_route(route, messages, log_text, options, too_long);
      },
      transcript_text, segments, persona, options);
}

RecapResult generate_cloud_recap(CloudRecapInputs inputs, const CloudRecapOptions& options) {
  if (inputs.app_token) {
    if (!inputs.account_token) return std::unexpected(failed("Cloud recap requires a linked Tallywick account"));
    return recap_via_proxy(inputs.proxy_address, inputs.account_token, inputs.transcript_text, inputs.segments,
                           *inputs.app_token, inputs.persona, options);
  }
  if (inputs.key) {
    return recap_openai_direct(*inputs.key, inputs.endpoint, inputs.chat_deployment, inputs.model,
                               inputs.transcript_text, inputs.segments, inputs.persona, options);
  }
  return std::unexpected(failed("No credentials available for LLM recap"));
}

}  // namespace tw::summary
