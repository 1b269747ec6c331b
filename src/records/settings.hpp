// The user's settings record: the table of its 36 fields (binding order, keys, defaults,
// stored forms, ranges) and the record, JSON reader and writer and validation made from it.
#pragma once

#include "records/enums.hpp"
#include "records/json.hpp"
#include "records/settings_rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tw::records {

// The text the reader takes for a missing "whisperxModel", also the field's default.
std::string default_whisperx_model();

// The rules of their own that some fields follow; each answers the message of a value
// that breaks it, or nothing. The texts that reach a request's header or address (the
// service key and address, its deployments, the hub token, the proxy) hold no control
// character: a line break there would start a header of its own.
std::optional<std::string> vad_threshold_problem(const float& v);
std::optional<std::string> openai_api_key_problem(const std::optional<std::string>& v);
std::optional<std::string> openai_endpoint_problem(const std::optional<std::string>& v);
std::optional<std::string> azure_whisper_deployment_problem(const std::optional<std::string>& v);
std::optional<std::string> azure_chat_deployment_problem(const std::optional<std::string>& v);
std::optional<std::string> hf_token_problem(const std::optional<std::string>& v);
std::optional<std::string> http_proxy_problem(const std::optional<std::string>& v);
std::optional<std::string> expected_speakers_problem(const std::optional<uint32_t>& v);

struct AppSettings;

// The deployment names an Azure OpenAI resource is spoken to with when none is set.
inline constexpr std::string_view kDefaultAzureWhisperDeployment = "whisper";
inline constexpr std::string_view kDefaultAzureChatDeployment = "gpt-4o-mini";
// The Azure deployments the settings name (blank ones are not named): none when neither is
// set, and then the endpoint is spoken to in the OpenAI form unless its host is Azure's;
// with one named, the endpoint is an Azure resource, so the other takes its default name.
struct AzureDeployments {
  std::optional<std::string> whisper;
  std::optional<std::string> chat;
};
AzureDeployments azure_deployments(const AppSettings& s);

// Every field of the settings record, in its binding order: the order of the page's JSON
// object, of the reader's array form and of the stored rows. One row per field:
//   type, member (also its store key), default, JSON key,
//   whether an object given to the reader must carry it (Required) or may leave it out,
//   how its stored row keeps it (SettingRow), the rule from config/settings_rules.json
//   that gives its range, and a rule of its own.
// The record, its key lists, reader, writer, validation and store are all made from it.
// clang-format off
#define TW_APP_SETTINGS_FIELDS(X) \
  X(WhisperModel,               whisper_model,                 WhisperModel::Small,                    "whisperModel",               Required, Json,        nullptr,                  nullptr) \
  X(std::optional<std::string>, target_language,               std::nullopt,                           "targetLanguage",             Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_vad,                    true,                                   "enableVad",                  Required, Json,        nullptr,                  nullptr) \
  X(float,                      vad_threshold,                 0.5f,                                   "vadThreshold",               Required, Json,        nullptr,                  &vad_threshold_problem) \
  X(uint32_t,                   audio_retention_days,          kAudioRetentionDaysRule.default_value,  "audioRetentionDays",         Required, Json,        &kAudioRetentionDaysRule, nullptr) \
  X(SummaryMode,                summary_mode,                  SummaryMode::LlmCloud,                  "summaryMode",                Required, Json,        nullptr,                  nullptr) \
  X(ExportFormat,               export_format,                 ExportFormat::Markdown,                 "exportFormat",               Required, Json,        nullptr,                  nullptr) \
  X(std::optional<std::string>, openai_api_key,                std::nullopt,                           "openaiApiKey",               Optional, SecretJson,  nullptr,                  &openai_api_key_problem) \
  X(std::optional<std::string>, openai_endpoint,               std::nullopt,                           "openaiEndpoint",             Optional, Json,        nullptr,                  &openai_endpoint_problem) \
  X(std::optional<std::string>, azure_whisper_deployment,      std::nullopt,                           "azureWhisperDeployment",     Optional, Json,        nullptr,                  &azure_whisper_deployment_problem) \
  X(std::optional<std::string>, azure_chat_deployment,         std::nullopt,                           "azureChatDeployment",        Optional, Json,        nullptr,                  &azure_chat_deployment_problem) \
  X(std::optional<std::string>, cloud_transcription_model,     std::nullopt,                           "cloudTranscriptionModel",    Optional, Json,        nullptr,                  nullptr) \
  X(std::optional<std::string>, cloud_chat_model,              std::nullopt,                           "cloudChatModel",             Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       auto_delete_audio,             false,                                  "autoDeleteAudio",            Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       auto_detect_meetings,          false,                                  "autoDetectMeetings",         Optional, Json,        nullptr,                  nullptr) \
  X(AutoDetectAction,           auto_detect_action,            AutoDetectAction::AutoStart,            "autoDetectAction",           Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_diarization,            false,                                  "enableDiarization",          Optional, Json,        nullptr,                  nullptr) \
  X(CaptureSource,              capture_source,                CaptureSource::Both,                    "captureSource",              Optional, Json,        nullptr,                  nullptr) \
  X(LanguageMode,               language_mode,                 LanguageMode::EnglishOnly,              "languageMode",               Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       use_custom_provider,           false,                                  "useCustomProvider",          Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       telemetry_enabled,             false,                                  "telemetryEnabled",           Optional, Json,        nullptr,                  nullptr) \
  X(std::optional<std::string>, device_id,                     std::nullopt,                           "deviceId",                   Optional, Json,        nullptr,                  nullptr) \
  X(LocalLlmModel,              local_llm_model,               LocalLlmModel::Phi4Mini,                "localLlmModel",              Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_local_diarization,      false,                                  "enableLocalDiarization",     Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_whisperx,               false,                                  "enableWhisperx",             Optional, Json,        nullptr,                  nullptr) \
  X(std::optional<std::string>, hf_token,                      std::nullopt,                           "hfToken",                    Optional, SecretText,  nullptr,                  &hf_token_problem) \
  X(std::string,                whisperx_model,                default_whisperx_model(),               "whisperxModel",              Optional, Text,        nullptr,                  nullptr) \
  X(std::optional<std::string>, http_proxy,                    std::nullopt,                           "httpProxy",                  Optional, ProxyText,   nullptr,                  &http_proxy_problem) \
  X(std::optional<uint32_t>,    expected_speakers,             std::nullopt,                           "expectedSpeakers",           Optional, Json,        nullptr,                  &expected_speakers_problem) \
  X(std::optional<std::string>, whisper_prompt,                std::nullopt,                           "whisperPrompt",              Optional, Text,        nullptr,                  nullptr) \
  X(PersonaId,                  persona,                       PersonaId::General,                     "persona",                    Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_transcript_polish,      false,                                  "enableTranscriptPolish",     Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       enable_llm_diarization_repair, false,                                  "enableLlmDiarizationRepair", Optional, Json,        nullptr,                  nullptr) \
  X(bool,                       launch_at_login,               false,                                  "launchAtLogin",              Optional, Json,        nullptr,                  nullptr) \
  X(WhisperBackend,             whisper_backend,               WhisperBackend::Auto,                   "whisperBackend",             Optional, Json,        nullptr,                  nullptr) \
  X(uint8_t,                    parallel_chunks,               kParallelChunksRule.default_value,      "parallelChunks",             Optional, JsonClamped, &kParallelChunksRule,     nullptr)
// clang-format on

struct AppSettings {
#define TW_SETTINGS_MEMBER(type, member, init, ...) type member = init;
  TW_APP_SETTINGS_FIELDS(TW_SETTINGS_MEMBER)
#undef TW_SETTINGS_MEMBER

  // Field-wise equality; vad_threshold compares as a float (NaN != NaN).
  bool operator==(const AppSettings&) const = default;
};

// How a field's row in the `settings` table keeps its value.
enum class SettingRow {
  Json,         // the value's compact JSON text
  JsonClamped,  // the same, brought into the field's range when read (older rows may lie outside)
  Text,         // the text itself, an absent one as ""
  SecretJson,   // the JSON text, protected
  SecretText,   // the text itself, protected
  ProxyText,    // the text itself, protected when it carries a user name and password
};

enum class FieldPresence { Required, Optional };

// One row of the field table.
template <typename T>
struct SettingField {
  using Value = T;
  std::string_view json_key;
  std::string_view store_key;
  T AppSettings::*member;
  FieldPresence presence;
  SettingRow row;
  std::optional<SettingRule> rule;                // the range a saved value lies in, or none
  std::optional<std::string> (*problem)(const T&);  // the field's rule of its own, or none
};

// The table names a rule by its address or nullptr; the row holds it by value, so that
// whether a row has one stays a constant (an address compared with nullptr is none to GCC
// when the sanitizers instrument the build).
constexpr std::optional<SettingRule> setting_rule(std::nullptr_t) { return std::nullopt; }
constexpr std::optional<SettingRule> setting_rule(const SettingRule* rule) { return *rule; }

inline constexpr auto kAppSettingsFields = std::tuple{
#define TW_SETTINGS_FIELD(type, member, init, json_key, presence, row, rule, problem)                        \
  SettingField<type>{json_key, #member, &AppSettings::member, FieldPresence::presence, SettingRow::row,        \
                     setting_rule(rule), problem},
    TW_APP_SETTINGS_FIELDS(TW_SETTINGS_FIELD)
#undef TW_SETTINGS_FIELD
};
#undef TW_APP_SETTINGS_FIELDS

inline constexpr std::size_t kAppSettingsFieldCount = std::tuple_size_v<decltype(kAppSettingsFields)>;

// Calls `f` with each row of the field table, in field order.
template <typename F>
constexpr void for_each_setting_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kAppSettingsFields);
}

// JSON keys (camelCase) and store keys (snake_case) of the fields, in field order.
inline constexpr auto kAppSettingsJsonKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.json_key...}; },
    kAppSettingsFields);
inline constexpr auto kAppSettingsStoreKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.store_key...}; },
    kAppSettingsFields);

// Only texts are kept in the text forms (and a text that may not be absent only there, as
// JSON has no place for it), only whole numbers with a range are clamped.
inline constexpr bool kSettingRowsFitTheirTypes = std::apply(
    [](const auto&... field) {
      auto fits = [](const auto& f) {
        using T = typename std::remove_cvref_t<decltype(f)>::Value;
        constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;
        if (f.row == SettingRow::JsonClamped) return std::is_integral_v<T> && f.rule.has_value();
        if (f.row == SettingRow::Json) return !std::is_same_v<T, std::string>;
        return is_text;
      };
      return (fits(field) && ...);
    },
    kAppSettingsFields);
static_assert(kSettingRowsFitTheirTypes);

AppSettings default_app_settings();

// Reads the `settings` argument of the settings command: a JSON object (members taken in
// ascending byte order of their names, unknown names skipped) or a JSON array of the field
// values in field order (7 to 36 elements).
std::expected<AppSettings, JsonError> read_app_settings(const nlohmann::json& v);

// The message of the first failing rule, or nothing when the record is acceptable.
std::optional<std::string> validate_settings(const AppSettings& s);

// One compact JSON object with the members in field order.
std::string app_settings_response(const AppSettings& s);
void write_json(JsonWriter& w, const AppSettings& s);

template <>
std::expected<AppSettings, JsonError> from_json<AppSettings>(std::string_view text);
template <>
std::expected<AppSettings, JsonError> from_json_value<AppSettings>(const nlohmann::json& v);

}  // namespace tw::records
