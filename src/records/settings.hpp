// The user's settings record: its 36 fields in their binding order, defaults, the JSON
// reader and writer, and the validation with its messages.
#pragma once

#include "records/enums.hpp"
#include "records/json.hpp"
#include "records/settings_rules.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw::records {

struct AppSettings {
  WhisperModel whisper_model = WhisperModel::Small;
  std::optional<std::string> target_language;
  bool enable_vad = true;
  float vad_threshold = 0.5f;
  uint32_t audio_retention_days = kAudioRetentionDaysDefault;
  SummaryMode summary_mode = SummaryMode::LlmCloud;
  ExportFormat export_format = ExportFormat::Markdown;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openai_endpoint;
  std::optional<std::string> azure_whisper_deployment;
  std::optional<std::string> azure_chat_deployment;
  std::optional<std::string> cloud_transcription_model;
  std::optional<std::string> cloud_chat_model;
  bool auto_delete_audio = false;
  bool auto_detect_meetings = false;
  AutoDetectAction auto_detect_action = AutoDetectAction::AutoStart;
  bool enable_diarization = false;
  CaptureSource capture_source = CaptureSource::Both;
  LanguageMode language_mode = LanguageMode::EnglishOnly;
  bool use_custom_provider = false;
  bool telemetry_enabled = false;
  std::optional<std::string> device_id;
  LocalLlmModel local_llm_model = LocalLlmModel::Phi4Mini;
  bool enable_local_diarization = false;
  bool enable_whisperx = false;
  std::optional<std::string> hf_token;
  std::string whisperx_model = "small";
  std::optional<std::string> http_proxy;
  std::optional<uint32_t> expected_speakers;
  std::optional<std::string> whisper_prompt;
  PersonaId persona = PersonaId::General;
  bool enable_transcript_polish = false;
  bool enable_llm_diarization_repair = false;
  bool launch_at_login = false;
  WhisperBackend whisper_backend = WhisperBackend::Auto;
  uint8_t parallel_chunks = 1;

  // Field-wise equality; vad_threshold compares as a float (NaN != NaN).
  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::size_t kAppSettingsFieldCount = 36;

// JSON keys (camelCase) and store keys (snake_case) of the 36 fields, in field order.
extern const std::array<std::string_view, kAppSettingsFieldCount> kAppSettingsJsonKeys;
extern const std::array<std::string_view, kAppSettingsFieldCount> kAppSettingsStoreKeys;

AppSettings default_app_settings();
std::string default_whisperx_model();

// Reads the `settings` argument of the settings command: a JSON object (members taken in
// ascending byte order of their names, unknown names skipped) or a JSON array of the field
// values in field order (7 to 36 elements).
std::expected<AppSettings, JsonError> read_app_settings(const nlohmann::json& v);

// The message of the first failing rule, or nothing when the record is acceptable.
std::optional<std::string> validate_settings(const AppSettings& s);

// One compact JSON object with the 36 members in field order.
std::string app_settings_response(const AppSettings& s);
void write_json(JsonWriter& w, const AppSettings& s);

template <>
std::expected<AppSettings, JsonError> from_json<AppSettings>(std::string_view text);
template <>
std::expected<AppSettings, JsonError> from_json_value<AppSettings>(const nlohmann::json& v);

}  // namespace tw::records
