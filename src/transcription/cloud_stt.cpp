// Cloud speech-to-text over the shared HTTP layer, with the transcription breaker and the
// cloud retry rule.
#include "transcription/cloud_stt.hpp"

#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "records/settings.hpp"
#include "net/http.hpp"
#include "net/service_address.hpp"
#include "platform/process/process.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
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

// The diarising model cuts an upload longer than this only when told how.
constexpr double kDiarizeSingleBlockSecs = 30.0;

// whisper-1 (and the deployments named after it) answers "verbose_json" with its segments.
std::vector<std::pair<std::string, std::string>> verbose_form(const std::string&, double) {
  return {{"response_format", "verbose_json"}, {"timestamp_granularities[]", "segment"}};
}

// The gpt-4o transcription models answer only "json" (the text alone); the diarising one
// also needs a chunking strategy above 30 seconds.
std::vector<std::pair<std::string, std::string>> json_form(const std::string& model, double upload_secs) {
  std::vector<std::pair<std::string, std::string>> fields{{"response_format", "json"}};
  if (model.find("diarize") != std::string::npos && !(upload_secs <= kDiarizeSingleBlockSecs))
    fields.emplace_back("chunking_strategy", "auto");
  return fields;
}

std::vector<std::pair<std::string, std::string>> diarized_form(const std::string&, double upload_secs) {
  std::vector<std::pair<std::string, std::string>> fields{{"response_format", "diarized_json"}};
  if (!(upload_secs <= kDiarizeSingleBlockSecs)) fields.emplace_back("chunking_strategy", "auto");
  return fields;
}

bool answers_text_only(const std::string& model) { return model.starts_with("gpt-4o"); }

// A text without segments (a server that answers "verbose_json" with the text alone) is
// kept as one segment over the whole upload.
void text_as_segment(TranscriptionResult& r, double upload_secs) {
  if (!r.segments.empty()) return;
  if (auto trimmed = text::trim_unchecked(r.text); !trimmed.empty()) {
    r.segments.push_back(records::TranscriptSegment{0.0, std::isfinite(upload_secs) ? upload_secs : 0.0,
                                                    std::string(trimmed), "speaker_0", std::nullopt});
  }
}

TranscriptionResult parse_verbose(const nlohmann::json& value, double upload_secs) {
  TranscriptionResult r = parse_whisper_response(value);
  text_as_segment(r, upload_secs);
  return r;
}
TranscriptionResult parse_diarized(const nlohmann::json& value, double) { return parse_diarized_response(value); }

// A "json" answer: its text as one segment over the whole upload.
TranscriptionResult parse_text_only(const nlohmann::json& value, double upload_secs) {
  TranscriptionResult r;
  if (value.is_object() && value.contains("text") && value["text"].is_string()) r.text = value["text"].get<std::string>();
  r.language = "en";
  text_as_segment(r, upload_secs);
  log::info(kCloudSttTarget, "OpenAI transcription complete (text only)", {{"segments", r.segments.size()}});
  return r;
}

// The audio's length from its WAV header; NaN when the file is no WAV this can read.
double upload_seconds(const std::filesystem::path& path) {
  auto layout = wav::read_layout(path);
  if (!layout || layout->byte_rate == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(layout->data_bytes) / layout->byte_rate;
}

// The upload's content type, from what the file holds (the one audio sniff of the program,
// common/file_checks), its name when that says nothing.
std::string audio_content_type(const std::filesystem::path& path) {
  char head[files::kAudioSignatureBytes] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  if (auto container = files::sniff_audio_container(std::string_view(head, static_cast<std::size_t>(in.gcount())))) {
    switch (*container) {
      case files::AudioContainer::Wav: return "audio/wav";
      case files::AudioContainer::Flac: return "audio/flac";
      case files::AudioContainer::Ogg: return "audio/ogg";
      case files::AudioContainer::Mpeg: return "audio/mpeg";
      case files::AudioContainer::Mp4: return "audio/mp4";
      case files::AudioContainer::Matroska: return "audio/webm";
    }
  }
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".wav" || ext == ".wave") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  if (ext == ".webm") return "audio/webm";
  return "application/octet-stream";
}

struct Route {
  std::string url;
  std::string model;
  // The form fields after "model", in order; filled from the upload by `form`.
  std::vector<std::pair<std::string, std::string>> (*form)(const std::string& model, double upload_secs) = verbose_form;
  // The most bytes one upload may hold; 0 = no limit of ours.
  std::uintmax_t upload_limit = 0;
  std::vector<net::Header> headers;
  const RouteTexts* texts = nullptr;
  std::function<void()> announce;  // the route's start line, once the call is set up
  bool check_address = false;      // the maker's service: https unless loopback, and no redirects
  std::string_view log_target = kCloudSttTarget;
  TranscriptionResult (*parse)(const nlohmann::json&, double upload_secs) = parse_verbose;
};

std::string body_start(const std::string& body, size_t chars) {
  return text::first_chars_unchecked(text::utf8_lossy(body), chars);
}

std::string upload_file_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty()) return "audio.wav";
  return text::utf8_lossy(name.string());
}

// The file's size once it opens for reading; what the upload will send.
std::expected<std::uintmax_t, TranscriptionError> readable_audio_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return std::unexpected(TranscriptionError::audio_file_not_found(
        fmt::format("{}: {}", path.string(), std::strerror(err ? err : ENOENT))));
  }
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  if (size_error) {
    return std::unexpected(
        TranscriptionError::audio_file_not_found(fmt::format("{}: {}", path.string(), size_error.message())));
  }
  return size;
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

// The upload under the breaker and the retry rule. The request is built once and sent as
// is by every attempt; its file part is read from the file while it is sent, so a long
// recording is never held in memory.
std::expected<TranscriptionResult, TranscriptionError> run_upload(const Route& route, const std::filesystem::path& audio_path,
                                                                  const CloudSttOptions& options) {
  net::Request request = net::Request::post(route.url);
  std::optional<net::Client> client;
  double upload_secs = std::numeric_limits<double>::quiet_NaN();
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
    auto size = readable_audio_size(audio_path);
    if (!size) return size.error();
    if (route.upload_limit > 0 && *size > route.upload_limit) {
      return TranscriptionError::failed(fmt::format("Audio file too large for one upload: {} bytes (at most {} bytes)",
                                                    *size, route.upload_limit));
    }
    upload_secs = upload_seconds(audio_path);
    request.headers = route.headers;
    request.part(net::MultipartPart::field("model", route.model));
    for (auto& [name, value] : route.form(route.model, upload_secs))
      request.part(net::MultipartPart::field(std::move(name), std::move(value)));
    request.part(net::MultipartPart::streamed_file("file", audio_path, upload_file_name(audio_path),
                                                   audio_content_type(audio_path)));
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
      return A::success(route.parse(*json, upload_secs));
    }
    // The service's own sentence, not its error object's JSON.
    std::string last = fmt::format(fmt::runtime(t.status), status, net::service_reason(resp->body, 200));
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

bool cloud_model_answers_text_only(const std::optional<std::string>& model) {
  return model && answers_text_only(*model);
}

std::string azure_transcription_url(std::string_view endpoint, const std::optional<std::string>& deployment) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/openai/deployments/{}/audio/transcriptions?api-version=2025-04-01-preview", endpoint,
                     url::percent_encode(deployment && !deployment->empty()
                                             ? *deployment
                                             : std::string(records::kDefaultAzureWhisperDeployment)));
}

std::expected<TranscriptionResult, TranscriptionError> transcribe_openai_direct(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& deployment,
    const std::optional<std::string>& model, const std::filesystem::path& audio_path, const std::string& api_key,
    const CloudSttOptions& options) {
  Route route;
  route.texts = &kDirectTexts;
  route.model = model ? *model : std::string("whisper-1");
  if (answers_text_only(route.model)) {
    route.form = json_form;
    route.parse = parse_text_only;
  }
  route.upload_limit = kServiceUploadLimit;
  bool azure = false;
  if (endpoint && !endpoint->empty()) {
    // An endpoint that is no address is refused before anything is sent or counted.
    auto own = url::own_service(*endpoint, deployment && !deployment->empty());
    if (!own) return std::unexpected(TranscriptionError::failed(own.error()));
    azure = own->azure;
    route.url = azure ? azure_transcription_url(own->base, deployment) : own->openai_url("audio/transcriptions");
  } else {
    route.url = options.openai_origin + "/v1/audio/transcriptions";
  }
  if (azure) {
    route.headers.push_back(net::Header{"api-key", api_key, true});
  } else {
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
  route.model = "gpt-4o-transcribe-diarize";
  route.form = diarized_form;
  route.upload_limit = kServiceUploadLimit;
  route.url = options.openai_origin + "/v1/audio/transcriptions";
  route.headers.push_back(net::Header{"Authorization", fmt::format("Bearer {}", api_key), true});
  route.log_target = kDiarizedTarget;
  route.parse = parse_diarized;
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
