// Capture, status and event records: the capture request, the answers about a capture and
// about the application's state, the catalogue entries and the progress event payloads.
#pragma once

#include "records/cloud.hpp"
#include "records/enums.hpp"
#include "records/json.hpp"
#include "wav/wav.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::records {

// The start-capture request. Read from JSON only, never written as JSON.
struct CaptureConfig {
  std::filesystem::path output_path;
  bool enable_vad = false;
  float vad_threshold = 0.0f;
  CaptureSource source = CaptureSource::Both;
  std::optional<uint32_t> target_pid;
  bool prefer_process_loopback = false;

  bool operator==(const CaptureConfig&) const = default;
};

// The debug form written to the log: CaptureConfig { output_path: "…", enable_vad: true,
// vad_threshold: 0.5, source: Both, target_pid: Some(42), prefer_process_loopback: false }.
std::string debug_string(const CaptureConfig& v);

// Reads the `config` argument: an object (unknown keys skipped; required outputPath,
// enableVad, vadThreshold) or an array of the six values in field order (3 to 6 elements).
std::expected<CaptureConfig, JsonError> read_capture_config(const nlohmann::json& v);

template <>
std::expected<CaptureConfig, JsonError> from_json<CaptureConfig>(std::string_view text);
template <>
std::expected<CaptureConfig, JsonError> from_json_value<CaptureConfig>(const nlohmann::json& v);

struct CaptureStarted {
  std::string session_id;
  UtcTime started_at{};
  // Whether the recording's streams deliver audio yet (its file has begun); until they
  // do, `started_at` is only when the start answered.
  bool audio_flowing = true;

  bool operator==(const CaptureStarted&) const = default;
};

struct CaptureResult {
  std::string session_id;
  std::filesystem::path audio_path;
  double duration_secs = 0.0;
  uint32_t sample_rate = wav::kSampleRate;
  // [start, end] in seconds of each speech segment, in time order.
  std::vector<std::pair<double, double>> speech_segments;
  UtcTime started_at{};
  UtcTime ended_at{};
  std::optional<int64_t> meeting_id;
  // Why the recording ended before it was stopped (a write error, a lost device); not
  // part of the answer.
  std::optional<std::string> failure;

  bool operator==(const CaptureResult&) const = default;
};

struct CaptureHealth {
  bool is_capturing = false;
  bool loopback_silent = false;
  // The cause when the running session's recording has ended on its own; written as
  // "error" only when set.
  std::optional<std::string> error;
  // The running recording, so that a page opened during it shows it: who started it
  // ("manual", "automatic", or meeting detection's provisional "warmup"), when its file
  // began, and the seconds since then on the program's clock; for an automatic recording,
  // the app whose meeting it records. Written only when set.
  std::optional<std::string> kind;
  std::optional<std::string> app_name;
  std::optional<UtcTime> started_at;
  std::optional<double> elapsed_secs;
  // Whether the running recording's audio flows yet; written while one runs. Until it
  // does, its file has not begun: no start and no elapsed time are written.
  std::optional<bool> audio_flowing;
  // How far the transcript made during the recording reaches, in seconds of it; written
  // only once a part of it is transcribed.
  std::optional<double> transcribed_to_secs;

  bool operator==(const CaptureHealth&) const = default;
};

// Written with snake_case keys "is_portable" and "data_dir".
struct AppMode {
  bool is_portable = false;
  std::string data_dir;

  bool operator==(const AppMode&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  uint32_t size_mb = 0;
  bool downloaded = false;

  bool operator==(const ModelInfo&) const = default;
};

struct LanguagePair {
  std::string from;
  std::string to;
  bool installed = false;
  uint32_t size_mb = 0;

  bool operator==(const LanguagePair&) const = default;
};

struct WhisperxStatus {
  bool sidecar_installed = false;
  bool models_installed = false;
  bool hf_token_set = false;
  bool ready = false;

  bool operator==(const WhisperxStatus&) const = default;
};

struct SyncStatus {
  bool linked = false;
  std::optional<CloudAccount> account;  // null when not linked
  std::optional<std::string> last_sync;
  uint32_t pending_count = 0;
  bool syncing = false;  // always false
  std::optional<std::string> last_error;
  bool session_revoked = false;

  bool operator==(const SyncStatus&) const = default;
};

struct TelemetryStats {
  uint32_t total_meetings = 0;
  uint32_t total_transcriptions = 0;
  uint32_t total_recaps = 0;
  uint32_t total_launches = 0;
  uint32_t days_active = 0;

  bool operator==(const TelemetryStats&) const = default;
};

struct ProcessingProgress {
  int64_t meeting_id = 0;
  std::string step;
  uint32_t step_number = 0;
  uint32_t total_steps = 0;
  std::string message;

  bool operator==(const ProcessingProgress&) const = default;
};

struct ModelDownloadProgress {
  std::string model_id;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint8_t percent = 0;

  bool operator==(const ModelDownloadProgress&) const = default;
};

struct WhisperxDownloadProgress {
  std::string stage;
  uint8_t stage_number = 0;
  uint8_t total_stages = 0;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint8_t percent = 0;
  std::string message;

  bool operator==(const WhisperxDownloadProgress&) const = default;
};

// One front-end event: its name and the payload's JSON text.
struct EventPayload {
  std::string event;
  std::string payload;

  bool operator==(const EventPayload&) const = default;
};

void write_json(JsonWriter& w, const CaptureStarted& v);
void write_json(JsonWriter& w, const CaptureResult& v);  // fails on a non-UTF-8 audio_path
void write_json(JsonWriter& w, const CaptureHealth& v);
void write_json(JsonWriter& w, const AppMode& v);
void write_json(JsonWriter& w, const ModelInfo& v);
void write_json(JsonWriter& w, const LanguagePair& v);
void write_json(JsonWriter& w, const WhisperxStatus& v);
void write_json(JsonWriter& w, const SyncStatus& v);
void write_json(JsonWriter& w, const TelemetryStats& v);
void write_json(JsonWriter& w, const ProcessingProgress& v);
void write_json(JsonWriter& w, const ModelDownloadProgress& v);
void write_json(JsonWriter& w, const WhisperxDownloadProgress& v);

// Answer bodies (compact JSON).
std::string capture_started_response(const CaptureStarted& v);
// Fails with "path contains invalid UTF-8 characters" when audio_path is not valid UTF-8.
std::expected<std::string, JsonError> capture_result_response(const CaptureResult& v);
std::string capture_health_response(const CaptureHealth& v);
std::string app_mode_response(const AppMode& v);
std::string whisperx_status_response(const WhisperxStatus& v);
std::string sync_status_response(const SyncStatus& v);
std::string telemetry_stats_response(const TelemetryStats& v);
std::string serialize_model_info(const ModelInfo& v);
std::string serialize_language_pair(const LanguagePair& v);

// Event builders: the name is copied unchecked.
EventPayload serialize_processing_progress(std::string_view event, const ProcessingProgress& v);
EventPayload serialize_model_download_progress(std::string_view event, const ModelDownloadProgress& v);
EventPayload serialize_whisperx_download_progress(std::string_view event,
                                                  const WhisperxDownloadProgress& v);

}  // namespace tw::records
