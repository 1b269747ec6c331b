// Cloud speech-to-text: a WAV file uploaded to an OpenAI-compatible transcription endpoint
// (public or Azure-hosted) with the user's key, or to the maker's proxy service, under the
// transcription circuit breaker and the cloud retry rule; and the readers of the answers.
#pragma once

#include "circuit_breaker/circuit_breaker.hpp"
#include "net/proxy.hpp"
#include "records/errors.hpp"
#include "transcription/types.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::transcription {

// Origin of the public OpenAI service.
inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";

// The public service and its Azure deployments take at most 25 MB per upload.
inline constexpr std::uintmax_t kServiceUploadLimit = 25u * 1024 * 1024;
// The diarising model refuses an upload longer than 1400 seconds.
inline constexpr double kDiarizeMaxUploadSecs = 1400.0;

// Everything a call needs besides its inputs, with the production defaults. Tests point
// the public origin at a loopback server and inject the sleep and the breaker.
struct CloudSttOptions {
  circuit_breaker::CircuitBreaker* breaker = &circuit_breaker::TRANSCRIPTION_BREAKER;
  circuit_breaker::Sleeper sleep;  // empty = real sleep
  std::string openai_origin = std::string(kOpenAiOrigin);
  std::chrono::milliseconds timeout = std::chrono::seconds(300);  // per request
  net::ProxyChoiceOptions proxy;
};

// Uploads the file to the public service (no `endpoint`) or to the Azure-hosted deployment
// under `endpoint` ("whisper" when no deployment is given). whisper-1 is asked for
// "verbose_json" with segments; a gpt-4o model answers only "json", whose text becomes one
// segment over the whole upload. The file is streamed, never read whole, and refused above
// the service's 25 MB. Blocks the calling thread (waits between attempts included); run it
// on the blocking pool.
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_openai_direct(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& deployment,
    const std::optional<std::string>& model, const std::filesystem::path& audio_path, const std::string& api_key,
    const CloudSttOptions& options = {});

// Whether the direct route's model answers only "json", a text without times (the gpt-4o
// transcription models; absent is whisper-1).
bool cloud_model_answers_text_only(const std::optional<std::string>& model);

// Uploads the file to the maker's proxy ("{base}/api/transcribe", base from
// OSTREVIN_API_BASE), which must be https unless it is a loopback address.
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_via_proxy(
    const std::optional<std::string>& account_token, const std::filesystem::path& audio_path,
    const std::string& app_token, const CloudSttOptions& options = {});

// The diarised transcription of one file (a WAV, or a FLAC, sent as the type its bytes
// show) by the public service's "gpt-4o-transcribe-diarize" with the user's key, asked for
// "diarized_json" (segments with their speakers; a chunking strategy above 30 seconds, or
// when the length is unknown, as the model requires). Refused above 25 MB: the caller
// makes uploads that fit.
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_openai_diarized(
    const std::filesystem::path& audio_path, const std::string& api_key, const CloudSttOptions& options = {});

// Reads a "verbose_json" answer; never fails (missing keys take their defaults).
TranscriptionResult parse_whisper_response(const nlohmann::json& value);
// Reads a diarized answer (token stream grouped by speaker, else its segments).
TranscriptionResult parse_diarized_response(const nlohmann::json& value);

// The Azure-hosted transcription address of an endpoint and deployment.
std::string azure_transcription_url(std::string_view endpoint, const std::optional<std::string>& deployment);

}  // namespace tw::transcription
