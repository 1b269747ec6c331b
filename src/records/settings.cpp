// The settings record: defaults, the reader of the front end's object or array, the
// compact writer and the validation rules.
#include "records/settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tw::records {

const std::array<std::string_view, kAppSettingsFieldCount> kAppSettingsJsonKeys = {
    "whisperModel",           "targetLanguage",         "enableVad",
    "vadThreshold",           "audioRetentionDays",     "summaryMode",
    "exportFormat",           "openaiApiKey",           "openaiEndpoint",
    "azureWhisperDeployment", "azureChatDeployment",    "cloudTranscriptionModel",
    "cloudChatModel",         "autoDeleteAudio",        "autoDetectMeetings",
    "autoDetectAction",       "enableDiarization",      "captureSource",
    "languageMode",           "useCustomProvider",      "telemetryEnabled",
    "deviceId",               "localLlmModel",          "enableLocalDiarization",
    "enableWhisperx",         "hfToken",                "whisperxModel",
    "httpProxy",              "expectedSpeakers",       "whisperPrompt",
    "persona",                "enableTranscriptPolish", "enableLlmDiarizationRepair",
    "launchAtLogin",          "whisperBackend",         "parallelChunks",
};

const std::array<std::string_view, kAppSettingsFieldCount> kAppSettingsStoreKeys = {
    "whisper_model",            "target_language",          "enable_vad",
    "vad_threshold",            "audio_retention_days",     "summary_mode",
    "export_format",            "openai_api_key",           "openai_endpoint",
    "azure_whisper_deployment", "azure_chat_deployment",    "cloud_transcription_model",
    "cloud_chat_model",         "auto_delete_audio",        "auto_detect_meetings",
    "auto_detect_action",       "enable_diarization",       "capture_source",
    "language_mode",            "use_custom_provider",      "telemetry_enabled",
    "device_id",                "local_llm_model",          "enable_local_diarization",
    "enable_whisperx",          "hf_token",                 "whisperx_model",
    "http_proxy",               "expected_speakers",        "whisper_prompt",
    "persona",                  "enable_transcript_polish", "enable_llm_diarization_repair",
    "launch_at_login",          "whisper_backend",          "parallel_chunks",
};

AppSettings default_app_settings() { return AppSettings{}; }

std::string default_whisperx_model() { return "small"; }

namespace {

using json = nlohmann::json;
using FieldResult = std::expected<void, JsonError>;

FieldResult read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

FieldResult read_f32(const json& v, float& out) {
  if (!v.is_number()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "f32"));
  out = static_cast<float>(v.get<double>());
  return {};
}

// An unsigned integer no larger than `max`; `name` is "u32" or "u8".
FieldResult read_unsigned(const json& v, uint64_t max, std::string_view name, uint64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return std::unexpected(json_errors::invalid_value(json_errors::describe(v), name));
    out = u;
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || static_cast<uint64_t>(i) > max) {
      return std::unexpected(json_errors::invalid_value(json_errors::describe(v), name));
    }
    out = static_cast<uint64_t>(i);
    return {};
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(v), name));
}

FieldResult read_u32(const json& v, uint32_t& out) {
  uint64_t u = 0;
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", u);
  if (r) out = static_cast<uint32_t>(u);
  return r;
}

FieldResult read_u8(const json& v, uint8_t& out) {
  uint64_t u = 0;
  auto r = read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8", u);
  if (r) out = static_cast<uint8_t>(u);
  return r;
}

FieldResult read_opt_u32(const json& v, std::optional<uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint32_t u = 0;
  auto r = read_u32(v, u);
  if (r) out = u;
  return r;
}

FieldResult read_setting_text(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "a string"));
  out = v.get<std::string>();
  return {};
}

FieldResult read_opt_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  auto r = read_setting_text(v, s);
  if (r) out = std::move(s);
  return r;
}

template <typename E>
FieldResult read_enum(const json& v, E& out) {
  auto r = from_json_value<E>(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

using Setter = FieldResult (*)(AppSettings&, const json&);

#define TW_SET(field, reader) +[](AppSettings& s, const json& v) -> FieldResult { return reader(v, s.field); }

// One reader per field, in field order.
const std::array<Setter, kAppSettingsFieldCount> kSetters = {
    TW_SET(whisper_model, read_enum),
    TW_SET(target_language, read_opt_text),
    TW_SET(enable_vad, read_bool),
    TW_SET(vad_threshold, read_f32),
    TW_SET(audio_retention_days, read_u32),
    TW_SET(summary_mode, read_enum),
    TW_SET(export_format, read_enum),
    TW_SET(openai_api_key, read_opt_text),
    TW_SET(openai_endpoint, read_opt_text),
    TW_SET(azure_whisper_deployment, read_opt_text),
    TW_SET(azure_chat_deployment, read_opt_text),
    TW_SET(cloud_transcription_model, read_opt_text),
    TW_SET(cloud_chat_model, read_opt_text),
    TW_SET(auto_delete_audio, read_bool),
    TW_SET(auto_detect_meetings, read_bool),
    TW_SET(auto_detect_action, read_enum),
    TW_SET(enable_diarization, read_bool),
    TW_SET(capture_source, read_enum),
    TW_SET(language_mode, read_enum),
    TW_SET(use_custom_provider, read_bool),
    TW_SET(telemetry_enabled, read_bool),
    TW_SET(device_id, read_opt_text),
    TW_SET(local_llm_model, read_enum),
    TW_SET(enable_local_diarization, read_bool),
    TW_SET(enable_whisperx, read_bool),
    TW_SET(hf_token, read_opt_text),
    TW_SET(whisperx_model, read_setting_text),
    TW_SET(http_proxy, read_opt_text),
    TW_SET(expected_speakers, read_opt_u32),
    TW_SET(whisper_prompt, read_opt_text),
    TW_SET(persona, read_enum),
    TW_SET(enable_transcript_polish, read_bool),
    TW_SET(enable_llm_diarization_repair, read_bool),
    TW_SET(launch_at_login, read_bool),
    TW_SET(whisper_backend, read_enum),
    TW_SET(parallel_chunks, read_u8),
};
#undef TW_SET

// Fields 1, 3, 4, 5, 6, 7 (0-based 0, 2, 3, 4, 5, 6) have no missing-key value.
constexpr std::array<std::size_t, 6> kRequired = {0, 2, 3, 4, 5, 6};
// In the array form the first seven elements must be present.
constexpr std::size_t kArrayMinimum = 7;

// A record holding the missing-key values (the defaults, which agree with them).
AppSettings missing_key_values() {
  AppSettings s = default_app_settings();
  s.whisperx_model = default_whisperx_model();
  return s;
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kAppSettingsFieldCount; ++i) {
    if (kAppSettingsJsonKeys[i] == key) return i;
  }
  return std::nullopt;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes UTF-8 into code points; a byte that does not start a valid sequence counts as
// one code point of its own (never white space).
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
      out.push_back(0xFFFFFFFFu);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Number of characters left after trimming Unicode white space from both ends.
std::size_t trimmed_char_count(std::string_view s) {
  auto cps = code_points(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  return e - b;
}

}  // namespace

std::expected<AppSettings, JsonError> read_app_settings(const nlohmann::json& v) {
  AppSettings s = missing_key_values();
  if (v.is_object()) {
    std::array<bool, kAppSettingsFieldCount> seen{};
    // nlohmann's object keeps its members in ascending byte order of their names.
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto idx = field_index(it.key());
      if (!idx) continue;
      auto r = kSetters[*idx](s, it.value());
      if (!r) return std::unexpected(r.error());
      seen[*idx] = true;
    }
    for (std::size_t idx : kRequired) {
      if (!seen[idx]) return std::unexpected(json_errors::missing_field(kAppSettingsJsonKeys[idx]));
    }
    return s;
  }
  if (v.is_array()) {
    std::size_t n = v.size();
    std::size_t take = std::min(n, kAppSettingsFieldCount);
    for (std::size_t i = 0; i < take; ++i) {
      auto r = kSetters[i](s, v[i]);
      if (!r) return std::unexpected(r.error());
    }
    if (n < kArrayMinimum) {
      return std::unexpected(json_errors::invalid_length(n, "struct AppSettings with 36 elements"));
    }
    if (n > kAppSettingsFieldCount) {
      return std::unexpected(json_errors::invalid_length(n, "fewer elements in array"));
    }
    return s;
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "struct AppSettings"));
}

std::optional<std::string> validate_settings(const AppSettings& s) {
  if (!(s.vad_threshold >= 0.0f && s.vad_threshold <= 1.0f)) {
    return fmt::format("vad_threshold must be between 0.0 and 1.0, got {}", display_f32(s.vad_threshold));
  }
  if (s.audio_retention_days < kAudioRetentionDaysMin || s.audio_retention_days > kAudioRetentionDaysMax) {
    return fmt::format("audio_retention_days must be between {} and {}, got {}", kAudioRetentionDaysMin,
                       kAudioRetentionDaysMax, s.audio_retention_days);
  }
  if (s.openai_api_key) {
    std::size_t n = trimmed_char_count(*s.openai_api_key);
    if (n >= 1 && n <= 19) return std::string("OpenAI API key is too short (must be at least 20 characters)");
  }
  if (s.expected_speakers && (*s.expected_speakers == 1 || *s.expected_speakers > 20)) {
    return fmt::format("expected_speakers must be 0 (auto) or 2-20, got {}", *s.expected_speakers);
  }
  if (s.parallel_chunks < 1 || s.parallel_chunks > 4) {
    return fmt::format("parallel_chunks must be between 1 and 4, got {}", s.parallel_chunks);
  }
  return std::nullopt;
}

void write_json(JsonWriter& w, const AppSettings& s) {
  const auto& k = kAppSettingsJsonKeys;
  w.begin_object();
  write_member(w, k[0], s.whisper_model);
  write_member(w, k[1], s.target_language);
  write_member(w, k[2], s.enable_vad);
  write_member(w, k[3], s.vad_threshold);
  write_member(w, k[4], s.audio_retention_days);
  write_member(w, k[5], s.summary_mode);
  write_member(w, k[6], s.export_format);
  write_member(w, k[7], s.openai_api_key);
  write_member(w, k[8], s.openai_endpoint);
  write_member(w, k[9], s.azure_whisper_deployment);
  write_member(w, k[10], s.azure_chat_deployment);
  write_member(w, k[11], s.cloud_transcription_model);
  write_member(w, k[12], s.cloud_chat_model);
  write_member(w, k[13], s.auto_delete_audio);
  write_member(w, k[14], s.auto_detect_meetings);
  write_member(w, k[15], s.auto_detect_action);
  write_member(w, k[16], s.enable_diarization);
  write_member(w, k[17], s.capture_source);
  write_member(w, k[18], s.language_mode);
  write_member(w, k[19], s.use_custom_provider);
  write_member(w, k[20], s.telemetry_enabled);
  write_member(w, k[21], s.device_id);
  write_member(w, k[22], s.local_llm_model);
  write_member(w, k[23], s.enable_local_diarization);
  write_member(w, k[24], s.enable_whisperx);
  write_member(w, k[25], s.hf_token);
  write_member(w, k[26], s.whisperx_model);
  write_member(w, k[27], s.http_proxy);
  write_member(w, k[28], s.expected_speakers);
  write_member(w, k[29], s.whisper_prompt);
  write_member(w, k[30], s.persona);
  write_member(w, k[31], s.enable_transcript_polish);
  write_member(w, k[32], s.enable_llm_diarization_repair);
  write_member(w, k[33], s.launch_at_login);
  write_member(w, k[34], s.whisper_backend);
  write_member(w, k[35], s.parallel_chunks);
  w.end_object();
}

std::string app_settings_response(const AppSettings& s) { return to_json_string(s); }

template <>
std::expected<AppSettings, JsonError> from_json<AppSettings>(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return read_app_settings(*v);
}

template <>
std::expected<AppSettings, JsonError> from_json_value<AppSettings>(const nlohmann::json& v) {
  return read_app_settings(v);
}

}  // namespace tw::records
