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
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::transcription {

// Origin of the public OpenAI service.
inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";
// Built-in application token the proxy service expects; the configured value overrides it.
inline constexpr std::string_view kDefaultAppToken = "6f1c2b9e-4d7a-4e3b-9a58-0c2d7e91b4f3";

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
// under `endpoint` ("whisper" when no deployment is given). Blocks the calling thread
// (waits between attempts included); run it on the blocking pool.
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_openai_direct(
    const std::optional<std::string>& endpoint, const std::optional<std::string>& deployment,
    const std::optional<std::string>& model, const std::filesystem::path& audio_path, const std::string& api_key,
    const CloudSttOptions& options = {});

// Uploads the file to the maker's proxy ("{base}/api/transcribe", base from
// OSTREVIN_API_BASE), which must be https unless it is a loopback address.
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_via_proxy(
    const std::optional<std::string>& account_token, const std::filesystem::path& audio_path,
    const std::string& app_token, const CloudSttOptions& options = {});

// The diarised transcription of the whole file by the public service's "gpt-4o-transcribe"
// with the user's key (speakers in its answer's tokens or segments).
std::expected<TranscriptionResult, records::TranscriptionError> transcribe_openai_diarized(
    const std::filesystem::path& audio_path, const std::string& api_key, const CloudSttOptions& options = {});

// Reads a "verbose_json" answer; never fails (missing keys take their defaults).
TranscriptionResult parse_whisper_response(const nlohmann::json& value);
// Reads a diarized answer (token stream grouped by speaker, else its segments).
TranscriptionResult parse_diarized_response(const nlohmann::json& value);

// The Azure-hosted transcription address of an endpoint and deployment.
std::string azure_transcription_url(std::string_view endpoint, const std::optional<std::string>& deployment);

}  // namespace tw::transcription
