// Cloud speech-to-text over the shared HTTP layer, with the transcription breaker and the
// cloud retry rule.
#include "transcription/cloud_stt.hpp"

#include "common/log.hpp"
#include "net/http.hpp"
#include "net/service_address.hpp"
#include "platform/process/process.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace tw::transcription {
namespace {

namespace cb = circuit_breaker;
using records::TranscriptionError;

constexpr std::string_view kCloudSttTarget = "tallywick_lib::transcription::cloud";
// The diarised call is logged where the processing flow that asks for it logs.
constexpr std::string_view kDiarizedTarget = "tallywick_lib::pipeline";

struct RouteTexts {
  std::string_view transport;   // "...: {}" with the transport error
  std::string_view status;      // "... {}: {}" with status and body start
  std::string_view exhausted;   // "... {} attempts: {}"
  std::string_view retry_log;
  std::string_view transient_log;
  std::string_view error_log;
};

constexpr RouteTexts kDirectTexts{"API request failed: {}", "OpenAI API returned {}: {}",
                                  "Whisper API failed after {} attempts: {}", "Retrying Whisper API call",
                                  "Transient API error, will retry", "OpenAI Whisper API error"};
constexpr RouteTexts kDiarizedTexts{"API request failed: {}", "OpenAI diarized API returned {}: {}",
                                    "Diarized transcription failed after {} attempts: {}",
                                    "Retrying diarized transcription", "Transient API error, will retry",
                                    "OpenAI diarized API error"};
constexpr RouteTexts kProxyTexts{"Proxy request failed: {}", "Proxy transcription returned {}: {}",
                                 "Proxy transcription failed after {} attempts: {}",
                                 "Retrying proxy transcription call", "Transient proxy error, will retry",
                                 "Proxy transcription error"};

struct Route {
  std::string url;
  std::string model;
  std::vector<net::Header> headers;
  const RouteTexts* texts = nullptr;
  std::function<void()> announce;  // the route's start line, once the call is set up
  bool check_address = false;      // the maker's service: https unless loopback, and no redirects
  std::string_view log_target = kCloudSttTarget;
  TranscriptionResult (*parse)(const nlohmann::json&) = parse_whisper_response;
};

std::string body_start(const std::string& body, size_t chars) {
  return text::first_chars_unchecked(text::utf8_lossy(body), chars);
}

std::string upload_file_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty()) return "audio.wav";
  return text::utf8_lossy(name.string());
}

// The whole file in one string, sized from the file and read straight into its place, so a
// long recording is held once (a stream copy would grow through copies of itself). What
// the file holds is what is read: a file that shrank gives what is left, a folder nothing.
std::expected<std::string, TranscriptionError> read_audio(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return std::unexpected(TranscriptionError::audio_file_not_found(
        fmt::format("{}: {}", path.string(), std::strerror(err ? err : ENOENT))));
  }
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  std::string bytes(size_error ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    return std::unexpected(TranscriptionError::audio_file_not_found(fmt::format("{}: {}", path.string(), "read error")));
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

double number_or_zero(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_number()) ? it->get<double>() : 0.0;
}

std::string string_or(const nlohmann::json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// The upload under the breaker and the retry rule. The request is built once, the file's
// bytes moved into its part, and sent as is by every attempt: a long recording is held in
// memory once, not once more per attempt.
std::expected<TranscriptionResult, TranscriptionError> run_upload(const Route& route, const std::filesystem::path& audio_path,
                                                                  const CloudSttOptions& options) {
  net::Request request = net::Request::post(route.url);
  std::optional<net::Client> client;
  const RouteTexts& t = *route.texts;

  cb::CloudCall<TranscriptionResult, TranscriptionError> call;
  call.breaker = options.breaker ? options.breaker : &cb::TRANSCRIPTION_BREAKER;
  call.sleep = options.sleep;
  call.schedule = cb::exponential_retry_delay;
  call.refused = [](const std::string& refusal) { return TranscriptionError::failed(refusal); };
  call.prepare = [&]() -> std::optional<TranscriptionError> {
    // An address from the environment must not carry the file and tokens in the clear.
    if (route.check_address) {
      if (auto ok = net::check_service_address(route.url); !ok) return TranscriptionError::failed(ok.error());
    }
    auto bytes = read_audio(audio_path);
    if (!bytes) return bytes.error();
    request.headers = route.headers;
    request.part(net::MultipartPart::field("model", route.model))
        .part(net::MultipartPart::field("response_format", "verbose_json"))
        .part(net::MultipartPart::field("timestamp_granularities[]", "segment"))
        .part(net::MultipartPart::file("file", std::move(*bytes), upload_file_name(audio_path), "audio/wav"));
    net::ClientBuilder builder = net::choose_http_proxy(std::nullopt, options.proxy).timeout(options.timeout);
    // The maker's service is reached at the checked address only: a redirect is its answer.
    if (route.check_address) builder.max_redirects(0);
    auto built = builder.build();
    if (!built) return TranscriptionError::failed(fmt::format("HTTP client: {}", built.error().message));
    client = std::move(*built);
    if (route.announce) route.announce();
    return std::nullopt;
  };
  call.before_retry = [&](unsigned attempt, std::chrono::milliseconds delay) {
    log::warn(route.log_target, t.retry_log, {{"attempt", attempt}, {"delay", fmt::format("{}s", delay.count() / 1000)}});
  };
  call.attempt = [&](unsigned attempt) -> cb::Attempt<TranscriptionResult, TranscriptionError> {
    using A = cb::Attempt<TranscriptionResult, TranscriptionError>;
    auto resp = client->send(request);
    if (!resp) {
      const auto& e = resp.error();
      if (e.kind == net::HttpErrorKind::Builder)
        return A::fail(TranscriptionError::failed(fmt::format("MIME error: {}", e.message)));
      std::string last = fmt::format(fmt::runtime(t.transport), e.message);
      if (e.is_timeout() || e.is_connect()) return A::transient(std::move(last));
      return A::fail(TranscriptionError::failed(std::move(last)));
    }
    const std::string status = net::status_text(resp->status);
    if (resp->success()) {
      auto json = resp->json();
      if (!json) return A::fail(TranscriptionError::failed(fmt::format("Parse response: {}", json.error())));
      return A::success(route.parse(*json));
    }
    std::string last = fmt::format(fmt::runtime(t.status), status, body_start(resp->body, 200));
    if (cb::is_transient_status(resp->status)) {
      log::warn(route.log_target, t.transient_log, {{"status", status}, {"attempt", attempt}});
      return A::transient(std::move(last));
    }
    log::error(route.log_target, t.error_log, {{"status", status}, {"body", body_start(resp->body, 300)}});
    return A::fail(TranscriptionError::failed(std::move(last)));
  };
  call.exhausted = [&](unsigned attempts, const std::string& last) {
    return TranscriptionError::failed(fmt::format(fmt::runtime(t.exhausted), attempts, last));
  };
  return cb::run_cloud_call(call);
}

}  // namespace

std::string azure_transcription_url(std::string_view endpoint, const std::optional<std::string>& deployment) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/openai/deployments/{}/audio/transcriptions?api-version=2025-04-01-preview", endpoint,
                     deployment ? *deployment : std::string("whisper"));
}

std::expected<TranscriptionResult, TranscriptionError> transcribe_openai_direct(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& deployment,
    const std::optional<std::string>& model, const std::filesystem::path& audio_path, const std::string& api_key,
    const CloudSttOptions& options) {
  Route route;
  route.texts = &kDirectTexts;
  route.model = model ? *model : std::string("whisper-1");
  const bool azure = endpoint.has_value();
  if (azure) {
    route.url = azure_transcription_url(*endpoint, deployment);
    route.headers.push_back(net::Header{"api-key", api_key, true});
  } else {
    route.url = options.openai_origin + "/v1/audio/transcriptions";
    route.headers.push_back(net::Header{"Authorization", fmt::format("Bearer {}", api_key), true});
  }
  route.announce = [&] {
    log::info(kCloudSttTarget, "Calling Whisper API", {{"audio", audio_path.string()}, {"url", route.url}, {"azure", azure}});
  };
  return run_upload(route, audio_path, options);
}

std::expected<TranscriptionResult, TranscriptionError> transcribe_via_proxy(const std::optional<std::string>& account_token,
                                                                            const std::filesystem::path& audio_path,
                                                                            const std::string& app_token,
                                                                            const CloudSttOptions& options) {
  const std::string base = net::proxy_api_base();
  Route route;
  route.texts = &kProxyTexts;
  route.model = "whisper-1";
  route.url = base + "/api/transcribe";
  route.headers.push_back(net::Header{"x-ostrevin-app-token", app_token, true});
  if (account_token) route.headers.push_back(net::Header{"Authorization", fmt::format("Bearer {}", *account_token), true});
  route.check_address = true;
  route.announce = [&] {
    log::info(kCloudSttTarget, "Calling Ostrevin proxy for transcription", {{"audio", audio_path.string()}, {"proxy_base", base}});
  };
  return run_upload(route, audio_path, options);
}

std::expected<TranscriptionResult, TranscriptionError> transcribe_openai_diarized(const std::filesystem::path& audio_path,
                                                                                 const std::string& api_key,
                                                                                 const CloudSttOptions& options) {
  Route route;
  route.texts = &kDiarizedTexts;
  route.model = "gpt-4o-transcribe";
  route.url = options.openai_origin + "/v1/audio/transcriptions";
  route.headers.push_back(net::Header{"Authorization", fmt::format("Bearer {}", api_key), true});
  route.log_target = kDiarizedTarget;
  route.parse = parse_diarized_response;
  route.announce = [&] {
    log::info(kDiarizedTarget, "Calling OpenAI diarized transcription", {{"audio", audio_path.string()}});
  };
  return run_upload(route, audio_path, options);
}

TranscriptionResult parse_whisper_response(const nlohmann::json& value) {
  TranscriptionResult r;
  r.text = string_or(value, "text", "");
  r.language = string_or(value, "language", "en");
  if (value.is_object()) {
    auto segs = value.find("segments");
    if (segs != value.end() && segs->is_array()) {
      for (const auto& s : *segs) {
        const std::string text = s.is_object() ? string_or(s, "text", "") : std::string();
        const auto trimmed = text::trim_unchecked(text);
        if (trimmed.empty()) continue;
        records::TranscriptSegment seg;
        seg.start_secs = s.is_object() ? number_or_zero(s, "start") : 0.0;
        seg.end_secs = s.is_object() ? number_or_zero(s, "end") : 0.0;
        seg.text = std::string(trimmed);
        seg.speaker_label = "speaker_0";
        r.segments.push_back(std::move(seg));
      }
    }
  }
  log::info(kCloudSttTarget, "OpenAI Whisper API transcription complete", {{"language", r.language}, {"segments", r.segments.size()}});
  return r;
}

TranscriptionResult parse_diarized_response(const nlohmann::json& value) {
  TranscriptionResult r;
  r.text = string_or(value, "text", "");
  r.language = string_or(value, "language", "en");
  auto push = [&](double start, double end, std::string_view text, const std::string& speaker) {
    const auto trimmed = text::trim_unchecked(text);
    if (trimmed.empty()) return;
    records::TranscriptSegment seg;
    seg.start_secs = start;
    seg.end_secs = end;
    seg.text = std::string(trimmed);
    seg.speaker_label = speaker;
    r.segments.push_back(std::move(seg));
  };
  if (value.is_object()) {
    auto tokens = value.find("logprobs");
    if (tokens != value.end() && tokens->is_array()) {
      std::string current = "speaker_0";
      std::string buffer;
      double seg_start = 0.0;
      double last_end = 0.0;
      for (const auto& tok : *tokens) {
        const bool obj = tok.is_object();
        const std::string text = obj ? string_or(tok, "token", "") : std::string();
        double t0 = last_end;
        if (obj) {
          auto it = tok.find("t0");
          if (it != tok.end() && it->is_number()) t0 = it->get<double>();
        }
        double t1 = t0;
        if (obj) {
          auto it = tok.find("t1");
          if (it != tok.end() && it->is_number()) t1 = it->get<double>();
        }
        const std::string speaker = obj ? string_or(tok, "speaker", current) : current;
        if (speaker != current) {
          if (!buffer.empty()) {
            push(seg_start, last_end, buffer, current);
            buffer.clear();
          }
          seg_start = t0;
        } else if (buffer.empty()) {
          seg_start = t0;
        }
        buffer += text;
        current = speaker;
        last_end = t1;
      }
      push(seg_start, last_end, buffer, current);
    }
    if (r.segments.empty()) {
      auto segs = value.find("segments");
      if (segs != value.end() && segs->is_array()) {
        for (const auto& s : *segs) {
          if (!s.is_object()) continue;
          push(number_or_zero(s, "start"), number_or_zero(s, "end"), string_or(s, "text", ""),
               string_or(s, "speaker", "speaker_0"));
        }
      }
    }
  }
  std::set<std::string> speakers;
  for (const auto& s : r.segments) speakers.insert(s.speaker_label);
  log::info(kCloudSttTarget, "OpenAI diarized transcription complete",
            {{"language", r.language}, {"segments", r.segments.size()}, {"speakers", speakers.size()}});
  return r;
}

}  // namespace tw::transcription
