// Settings rows: stored forms of the 36 fields, their readers, load and save.
#include "storage/settings_repo.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "recording_files/recording_files.hpp"
#include "records/enums.hpp"
#include "records/json.hpp"
#include "storage/detail/try.hpp"
#include "storage/secrets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace tw::storage {
namespace {

constexpr std::string_view kSettingsRepoTarget = "tallywick_lib::storage::settings_repo";

std::optional<nlohmann::json> parse_whole(std::string_view text) {
  auto v = records::parse_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  auto v = parse_whole(text);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  return std::nullopt;
}

template <typename E>
std::optional<E> parse_enum_text(std::string_view text) {
  auto v = records::from_json<E>(text);
  if (!v) return std::nullopt;
  return *v;
}

// How a field is kept in its row.
enum class Form { Json, Plain, ProtectedJson, ProtectedPlain, ProxyPlain };

// The text the key's rule stores (before protection).
template <typename T>
std::string json_text(const T& v) {
  return records::to_json_string(v);
}

std::string plain_text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

}  // namespace

template <>
std::optional<bool> parse_json_setting<bool>(std::string_view text) {
  auto v = parse_whole(text);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

template <>
std::optional<float> parse_json_setting<float>(std::string_view text) {
  auto v = parse_whole(text);
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

template <>
std::optional<uint32_t> parse_json_setting<uint32_t>(std::string_view text) {
  return parse_unsigned<uint32_t>(text);
}

template <>
std::optional<uint8_t> parse_json_setting<uint8_t>(std::string_view text) {
  return parse_unsigned<uint8_t>(text);
}

template <>
std::optional<std::optional<uint32_t>> parse_json_setting<std::optional<uint32_t>>(std::string_view text) {
  auto v = parse_whole(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::optional<uint32_t>{};
  auto n = parse_unsigned<uint32_t>(text);
  if (!n) return std::nullopt;
  return std::optional<uint32_t>(*n);
}

template <>
std::optional<std::optional<std::string>> parse_json_setting<std::optional<std::string>>(std::string_view text) {
  auto v = parse_whole(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

#define TW_ENUM_SETTING_READER(E)                                      \
  template <>                                                          \
  std::optional<records::E> parse_json_setting<records::E>(std::string_view text) { \
    return parse_enum_text<records::E>(text);                          \
  }
TW_ENUM_SETTING_READER(WhisperModel)
TW_ENUM_SETTING_READER(SummaryMode)
TW_ENUM_SETTING_READER(ExportFormat)
TW_ENUM_SETTING_READER(AutoDetectAction)
TW_ENUM_SETTING_READER(CaptureSource)
TW_ENUM_SETTING_READER(LanguageMode)
TW_ENUM_SETTING_READER(LocalLlmModel)
TW_ENUM_SETTING_READER(PersonaId)
TW_ENUM_SETTING_READER(WhisperBackend)
#undef TW_ENUM_SETTING_READER

std::optional<bool> parse_json_bool(std::string text) { return parse_json_setting<bool>(text); }

bool proxy_has_credentials(std::string_view proxy) { return url::userinfo_end(proxy) != std::string_view::npos; }

StorageResult<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare_cached("SELECT value FROM settings WHERE key = ?1"));
  TW_TRY(stmt.bind(1, key));
  TW_LET(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  TW_LET(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

StorageResult<void> set_setting(Database& db, std::string_view key, std::string_view value) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare_cached("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"));
  TW_TRY(stmt.bind_all(key, value));
  TW_TRY(stmt.run());
  return {};
}

namespace {

// The stored text of a protected key: unprotected when prefixed; nullopt when that fails.
// A failure is logged with the setting's name (never its text): otherwise a key file that
// was replaced or lost would make the user's keys vanish without a trace.
std::optional<std::string> reveal(std::string_view setting, std::string text) {
  if (!is_protected_text(text)) return text;
  auto plain = dpapi_unprotect(std::string_view(text).substr(kProtectedPrefix.size()));
  if (!plain) {
    log::warn(kSettingsRepoTarget,
              "A stored secret cannot be decrypted (the key file was replaced or lost); it is treated as not set",
              {{"setting", setting}, {"e", plain.error().message()}});
    return std::nullopt;
  }
  return std::move(*plain);
}

template <typename T>
void read_json_field(const std::optional<std::string>& stored, T& field) {
  if (!stored) return;
  if (auto v = parse_json_setting<T>(*stored)) field = std::move(*v);
}

StorageResult<std::string> protect_text(std::string_view text) {
  TW_LET(std::string b64, dpapi_protect(text));
  return std::string(kProtectedPrefix) + b64;
}

}  // namespace

StorageResult<records::AppSettings> load_settings(Database& db) {
  records::AppSettings s = records::default_app_settings();
  const auto& keys = records::kAppSettingsStoreKeys;
  std::array<std::optional<std::string>, records::kAppSettingsFieldCount> rows;
  for (size_t i = 0; i < keys.size(); ++i) {
    TW_LET(rows[i], get_setting(db, keys[i]));
  }
  size_t i = 0;
  auto next = [&]() -> std::optional<std::string>& { return rows[i++]; };

  read_json_field(next(), s.whisper_model);
  read_json_field(next(), s.target_language);
  read_json_field(next(), s.enable_vad);
  read_json_field(next(), s.vad_threshold);
  read_json_field(next(), s.audio_retention_days);
  read_json_field(next(), s.summary_mode);
  read_json_field(next(), s.export_format);
  if (auto& row = next(); row) {  // openai_api_key: protected JSON text
    if (auto text = reveal("openai_api_key", std::move(*row))) read_json_field(text, s.openai_api_key);
  }
  read_json_field(next(), s.openai_endpoint);
  read_json_field(next(), s.azure_whisper_deployment);
  read_json_field(next(), s.azure_chat_deployment);
  read_json_field(next(), s.cloud_transcription_model);
  read_json_field(next(), s.cloud_chat_model);
  read_json_field(next(), s.auto_delete_audio);
  read_json_field(next(), s.auto_detect_meetings);
  read_json_field(next(), s.auto_detect_action);
  read_json_field(next(), s.enable_diarization);
  read_json_field(next(), s.capture_source);
  read_json_field(next(), s.language_mode);
  read_json_field(next(), s.use_custom_provider);
  read_json_field(next(), s.telemetry_enabled);
  read_json_field(next(), s.device_id);
  read_json_field(next(), s.local_llm_model);
  read_json_field(next(), s.enable_local_diarization);
  read_json_field(next(), s.enable_whisperx);
  if (auto& row = next(); row) {  // hf_token: protected plain text
    if (auto text = reveal("hf_token", std::move(*row))) s.hf_token = std::move(*text);
  }
  if (auto& row = next(); row) s.whisperx_model = std::move(*row);
  if (auto& row = next(); row) {  // http_proxy: plain, protected when it carries credentials
    if (auto text = reveal("http_proxy", std::move(*row))) s.http_proxy = std::move(*text);
  }
  read_json_field(next(), s.expected_speakers);
  if (auto& row = next(); row) s.whisper_prompt = std::move(*row);
  read_json_field(next(), s.persona);
  read_json_field(next(), s.enable_transcript_polish);
  read_json_field(next(), s.enable_llm_diarization_repair);
  read_json_field(next(), s.launch_at_login);
  read_json_field(next(), s.whisper_backend);
  if (auto& row = next(); row) {
    if (auto n = parse_json_setting<uint8_t>(*row)) s.parallel_chunks = std::clamp<uint8_t>(*n, 1, 4);
  }
  return s;
}

StorageResult<void> save_settings(Database& db, const records::AppSettings& s) {
  std::vector<std::string> texts;
  texts.reserve(records::kAppSettingsFieldCount);
  texts.push_back(json_text(s.whisper_model));
  texts.push_back(json_text(s.target_language));
  texts.push_back(json_text(s.enable_vad));
  texts.push_back(json_text(s.vad_threshold));
  texts.push_back(json_text(s.audio_retention_days));
  texts.push_back(json_text(s.summary_mode));
  texts.push_back(json_text(s.export_format));
  {
    TW_LET(std::string t, protect_text(json_text(s.openai_api_key)));
    texts.push_back(std::move(t));
  }
  texts.push_back(json_text(s.openai_endpoint));
  texts.push_back(json_text(s.azure_whisper_deployment));
  texts.push_back(json_text(s.azure_chat_deployment));
  texts.push_back(json_text(s.cloud_transcription_model));
  texts.push_back(json_text(s.cloud_chat_model));
  texts.push_back(json_text(s.auto_delete_audio));
  texts.push_back(json_text(s.auto_detect_meetings));
  texts.push_back(json_text(s.auto_detect_action));
  texts.push_back(json_text(s.enable_diarization));
  texts.push_back(json_text(s.capture_source));
  texts.push_back(json_text(s.language_mode));
  texts.push_back(json_text(s.use_custom_provider));
  texts.push_back(json_text(s.telemetry_enabled));
  texts.push_back(json_text(s.device_id));
  texts.push_back(json_text(s.local_llm_model));
  texts.push_back(json_text(s.enable_local_diarization));
  texts.push_back(json_text(s.enable_whisperx));
  {
    TW_LET(std::string t, protect_text(plain_text(s.hf_token)));
    texts.push_back(std::move(t));
  }
  texts.push_back(s.whisperx_model);
  if (std::string proxy = plain_text(s.http_proxy); proxy_has_credentials(proxy)) {
    // A proxy address with a user name and password is a secret like the tokens.
    TW_LET(std::string t, protect_text(proxy));
    texts.push_back(std::move(t));
  } else {
    texts.push_back(std::move(proxy));
  }
  texts.push_back(json_text(s.expected_speakers));
  texts.push_back(plain_text(s.whisper_prompt));
  texts.push_back(json_text(s.persona));
  texts.push_back(json_text(s.enable_transcript_polish));
  texts.push_back(json_text(s.enable_llm_diarization_repair));
  texts.push_back(json_text(s.launch_at_login));
  texts.push_back(json_text(s.whisper_backend));
  texts.push_back(json_text(s.parallel_chunks));

  // One transaction: a failure half-way must not leave a record that mixes the old and the
  // new values (a new proxy with the old key, a cleared device id).
  const auto& keys = records::kAppSettingsStoreKeys;
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch("BEGIN IMMEDIATE"));
  auto write_all = [&]() -> StorageResult<void> {
    TW_LET(auto stmt, conn->prepare_cached("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"));
    for (size_t i = 0; i < keys.size(); ++i) {
      stmt.reset();
      TW_TRY(stmt.bind_all(keys[i], texts[i]));
      TW_TRY(stmt.run());
    }
    return {};
  };
  if (auto written = write_all(); !written) {
    (void)conn->execute_batch("ROLLBACK");
    return written;
  }
  if (auto done = conn->execute_batch("COMMIT"); !done) {
    (void)conn->execute_batch("ROLLBACK");
    return std::unexpected(StorageError(done.error()));
  }
  return {};
}

StorageResult<void> save_hf_token(Database& db, std::string_view token) {
  TW_LET(std::string stored, protect_text(token));
  return set_setting(db, "hf_token", stored);
}

StorageResult<uint32_t> cleanup_expired_audio(Database& db, uint32_t retention_days) {
  auto conn = lock_connection(db);
  struct Candidate {
    int64_t id;
    std::string path;
  };
  std::vector<Candidate> candidates;
  {
    TW_LET(auto stmt, conn->prepare("SELECT id, audio_path FROM meetings WHERE audio_path IS NOT NULL "
                                    "AND audio_path != '' AND status != 'captured' "
                                    "AND created_at < datetime('now', ?1)"));
    TW_TRY(stmt.bind(1, fmt::format("-{} days", retention_days)));
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      auto id = stmt.get_int64(0);
      auto path = stmt.get_text(1);
      if (id && path) candidates.push_back(Candidate{*id, std::move(*path)});
    }
  }

  uint32_t cleaned = 0;
  for (const auto& c : candidates) {
    std::filesystem::path path(c.path);
    std::error_code ec;
    if (path_exists(path)) {
      if (!std::filesystem::remove(path, ec) && ec) {
        log::warn(kSettingsRepoTarget, fmt::format("Failed to delete audio file: {}", records::IoError::from_error_code(ec).message()),
                  {{"meeting_id", c.id}, {"path", c.path}});
        continue;
      }
      log::info(kSettingsRepoTarget, "Deleted expired audio file", {{"meeting_id", c.id}, {"path", c.path}});
    }
    // The per-source recordings and a left-over detection marker go with the main file.
    recording_files::remove_side_files(path);
    TW_TRY(conn->execute("UPDATE meetings SET audio_path = NULL WHERE id = ?1", c.id));
    ++cleaned;
  }
  if (cleaned > 0)
    log::info(kSettingsRepoTarget, "Audio retention cleanup complete", {{"cleaned", cleaned}, {"retention_days", retention_days}});
  return cleaned;
}

}  // namespace tw::storage
