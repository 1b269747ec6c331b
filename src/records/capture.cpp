// Capture, status and event records: the capture request reader, the answer writers and
// the event builders.
#include "records/capture.hpp"

#include <fmt/format.h>

#include <limits>

namespace tw::records {

namespace {

using json = nlohmann::json;
using Result = std::expected<void, JsonError>;

std::string_view source_debug_name(CaptureSource s) {
  switch (s) {
    case CaptureSource::Loopback: return "Loopback";
    case CaptureSource::Microphone: return "Microphone";
    case CaptureSource::Both: return "Both";
  }
  return "Both";
}

// Escapes a path for the debug form, as a quoted string.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kConfigKeys[] = {"outputPath", "enableVad", "vadThreshold",
                                            "source", "targetPid", "preferProcessLoopback"};

Result read_config_field(std::size_t field, const json& v, CaptureConfig& c) {
  switch (field) {
    case 0:
      if (!v.is_string()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "path string"));
      c.output_path = std::filesystem::path(v.get<std::string>());
      return {};
    case 1:
    case 5:
      if (!v.is_boolean()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "a boolean"));
      (field == 1 ? c.enable_vad : c.prefer_process_loopback) = v.get<bool>();
      return {};
    case 2:
      if (!v.is_number()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "f32"));
      c.vad_threshold = static_cast<float>(v.get<double>());
      return {};
    case 3: {
      auto s = deserialize_capture_source(v);
      if (!s) return std::unexpected(s.error());
      c.source = *s;
      return {};
    }
    case 4: {
      if (v.is_null()) {
        c.target_pid.reset();
        return {};
      }
      constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > kMax) return std::unexpected(json_errors::invalid_value(json_errors::describe(v), "u32"));
        c.target_pid = static_cast<uint32_t>(v.get<uint64_t>());
        return {};
      }
      if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0 || static_cast<uint64_t>(i) > kMax) {
          return std::unexpected(json_errors::invalid_value(json_errors::describe(v), "u32"));
        }
        c.target_pid = static_cast<uint32_t>(i);
        return {};
      }
      return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "u32"));
    }
  }
  return {};
}

}  // namespace

std::string debug_string(const CaptureConfig& v) {
  return fmt::format(
      "CaptureConfig {{ output_path: {}, enable_vad: {}, vad_threshold: {}, source: {}, target_pid: {}, "
      "prefer_process_loopback: {} }}",
      debug_quote(v.output_path.native()), v.enable_vad, format_f32(v.vad_threshold), source_debug_name(v.source),
      v.target_pid ? fmt::format("Some({})", *v.target_pid) : std::string("None"), v.prefer_process_loopback);
}

std::expected<CaptureConfig, JsonError> read_capture_config(const nlohmann::json& v) {
  CaptureConfig c;
  if (v.is_object()) {
    bool seen[6] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t f = 0; f < 6; ++f) {
        if (it.key() != kConfigKeys[f]) continue;
        auto r = read_config_field(f, it.value(), c);
        if (!r) return std::unexpected(r.error());
        seen[f] = true;
      }
    }
    for (std::size_t f = 0; f < 3; ++f) {
      if (!seen[f]) return std::unexpected(json_errors::missing_field(kConfigKeys[f]));
    }
    return c;
  }
  if (v.is_array()) {
    std::size_t n = v.size();
    for (std::size_t f = 0; f < std::min<std::size_t>(n, 6); ++f) {
      auto r = read_config_field(f, v[f], c);
      if (!r) return std::unexpected(r.error());
    }
    if (n < 3) return std::unexpected(json_errors::invalid_length(n, "struct CaptureConfig with 6 elements"));
    if (n > 6) return std::unexpected(json_errors::invalid_length(n, "fewer elements in array"));
    return c;
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "struct CaptureConfig"));
}

template <>
std::expected<CaptureConfig, JsonError> from_json<CaptureConfig>(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return read_capture_config(*v);
}

template <>
std::expected<CaptureConfig, JsonError> from_json_value<CaptureConfig>(const nlohmann::json& v) {
  return read_capture_config(v);
}

void write_json(JsonWriter& w, const CaptureStarted& v) {
  w.begin_object();
  write_member(w, "sessionId", v.session_id);
  write_member(w, "startedAt", v.started_at);
  write_member(w, "audioFlowing", v.audio_flowing);
  w.end_object();
}

void write_json(JsonWriter& w, const CaptureResult& v) {
  w.begin_object();
  write_member(w, "sessionId", v.session_id);
  write_member(w, "audioPath", v.audio_path);
  write_member(w, "durationSecs", v.duration_secs);
  write_member(w, "sampleRate", v.sample_rate);
  w.key("speechSegments");
  w.begin_array();
  for (const auto& [start, end] : v.speech_segments) {
    w.begin_array();
    w.value(start);
    w.value(end);
    w.end_array();
  }
  w.end_array();
  write_member(w, "startedAt", v.started_at);
  write_member(w, "endedAt", v.ended_at);
  write_member(w, "meetingId", v.meeting_id);
  w.end_object();
}

void write_json(JsonWriter& w, const CaptureHealth& v) {
  w.begin_object();
  write_member(w, "isCapturing", v.is_capturing);
  write_member(w, "loopbackSilent", v.loopback_silent);
  if (v.error) write_member(w, "error", *v.error);
  if (v.kind) write_member(w, "kind", *v.kind);
  if (v.app_name) write_member(w, "appName", *v.app_name);
  if (v.started_at) write_member(w, "startedAt", *v.started_at);
  if (v.elapsed_secs) write_member(w, "elapsedSecs", *v.elapsed_secs);
  if (v.transcribed_to_secs) write_member(w, "transcribedToSecs", *v.transcribed_to_secs);
  if (v.audio_flowing) write_member(w, "audioFlowing", *v.audio_flowing);
  w.end_object();
}

void write_json(JsonWriter& w, const AppMode& v) {
  w.begin_object();
  write_member(w, "is_portable", v.is_portable);
  write_member(w, "data_dir", v.data_dir);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelInfo& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "name", v.name);
  write_member(w, "sizeMb", v.size_mb);
  write_member(w, "downloaded", v.downloaded);
  w.end_object();
}

void write_json(JsonWriter& w, const LanguagePair& v) {
  w.begin_object();
  write_member(w, "from", v.from);
  write_member(w, "to", v.to);
  write_member(w, "installed", v.installed);
  write_member(w, "sizeMb", v.size_mb);
  w.end_object();
}

void write_json(JsonWriter& w, const WhisperxStatus& v) {
  w.begin_object();
  write_member(w, "sidecarInstalled", v.sidecar_installed);
  write_member(w, "modelsInstalled", v.models_installed);
  write_member(w, "hfTokenSet", v.hf_token_set);
  write_member(w, "ready", v.ready);
  w.end_object();
}

void write_json(JsonWriter& w, const SyncStatus& v) {
  w.begin_object();
  write_member(w, "linked", v.linked);
  write_member(w, "account", v.account);
  write_member(w, "lastSync", v.last_sync);
  write_member(w, "pendingCount", v.pending_count);
  write_member(w, "syncing", v.syncing);
  write_member(w, "lastError", v.last_error);
  write_member(w, "sessionRevoked", v.session_revoked);
  w.end_object();
}

void write_json(JsonWriter& w, const TelemetryStats& v) {
  w.begin_object();
  write_member(w, "totalMeetings", v.total_meetings);
  write_member(w, "totalTranscriptions", v.total_transcriptions);
  write_member(w, "totalRecaps", v.total_recaps);
  write_member(w, "totalLaunches", v.total_launches);
  write_member(w, "daysActive", v.days_active);
  w.end_object();
}

void write_json(JsonWriter& w, const ProcessingProgress& v) {
  w.begin_object();
  write_member(w, "meetingId", v.meeting_id);
  write_member(w, "step", v.step);
  write_member(w, "stepNumber", v.step_number);
  write_member(w, "totalSteps", v.total_steps);
  write_member(w, "message", v.message);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelDownloadProgress& v) {
  w.begin_object();
  write_member(w, "modelId", v.model_id);
  write_member(w, "downloadedBytes", v.downloaded_bytes);
  write_member(w, "totalBytes", v.total_bytes);
  write_member(w, "percent", v.percent);
  w.end_object();
}

void write_json(JsonWriter& w, const WhisperxDownloadProgress& v) {
  w.begin_object();
  write_member(w, "stage", v.stage);
  write_member(w, "stageNumber", v.stage_number);
  write_member(w, "totalStages", v.total_stages);
  write_member(w, "downloadedBytes", v.downloaded_bytes);
  write_member(w, "totalBytes", v.total_bytes);
  write_member(w, "percent", v.percent);
  write_member(w, "message", v.message);
  w.end_object();
}

std::string capture_started_response(const CaptureStarted& v) { return to_json_string(v); }
std::expected<std::string, JsonError> capture_result_response(const CaptureResult& v) {
  return try_to_json_string(v);
}
std::string capture_health_response(const CaptureHealth& v) { return to_json_string(v); }
std::string app_mode_response(const AppMode& v) { return to_json_string(v); }
std::string whisperx_status_response(const WhisperxStatus& v) { return to_json_string(v); }
std::string sync_status_response(const SyncStatus& v) { return to_json_string(v); }
std::string telemetry_stats_response(const TelemetryStats& v) { return to_json_string(v); }
std::string serialize_model_info(const ModelInfo& v) { return to_json_string(v); }
std::string serialize_language_pair(const LanguagePair& v) { return to_json_string(v); }

EventPayload serialize_processing_progress(std::string_view event, const ProcessingProgress& v) {
  return EventPayload{std::string(event), to_json_string(v)};
}

EventPayload serialize_model_download_progress(std::string_view event, const ModelDownloadProgress& v) {
  return EventPayload{std::string(event), to_json_string(v)};
}

EventPayload serialize_whisperx_download_progress(std::string_view event, const WhisperxDownloadProgress& v) {
  return EventPayload{std::string(event), to_json_string(v)};
}

}  // namespace tw::records
