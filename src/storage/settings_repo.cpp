// Settings rows: the stored form of each field (from the field table), load and save.
#include "storage/settings_repo.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "recording_files/recording_files.hpp"
#include "records/enums.hpp"
#include "records/json.hpp"
#include "records/library.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/secrets.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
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

// The text the key's rule stores (before protection).
template <typename T>
std::string json_text(const T& v) {
  return records::to_json_string(v);
}

// The text of a text row: the text itself, an absent one as "".
std::string plain_text(const std::string& v) { return v; }
std::string plain_text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

template <typename T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;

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

// Sets `field` from its stored row; a row that does not read leaves the default.
template <typename T>
void load_field(const records::SettingField<T>& f, std::optional<std::string> row, T& field) {
  if (!row) return;
  if constexpr (kIsText<T>) {
    switch (f.row) {
      case records::SettingRow::Text:
        field = std::move(*row);
        return;
      case records::SettingRow::SecretText:
      case records::SettingRow::ProxyText:
        if (auto text = reveal(f.store_key, std::move(*row))) field = std::move(*text);
        return;
      case records::SettingRow::SecretJson:
        if (auto text = reveal(f.store_key, std::move(*row))) read_json_field(text, field);
        return;
      case records::SettingRow::Json:
      case records::SettingRow::JsonClamped:
        break;
    }
    // A field that may not be absent is only ever kept as text (the table's check says so).
    if constexpr (std::is_same_v<T, std::string>) return;
  } else if constexpr (std::is_integral_v<T>) {
    if (f.row == records::SettingRow::JsonClamped) {
      if (auto n = parse_json_setting<T>(*row))
        field = std::clamp<T>(*n, static_cast<T>(f.rule->min), static_cast<T>(f.rule->max));
      return;
    }
  }
  read_json_field(row, field);
}

// The stored text of `value` in the field's row form, protected where the form says so.
template <typename T>
StorageResult<std::string> stored_text(const records::SettingField<T>& f, const T& value) {
  if constexpr (kIsText<T>) {
    switch (f.row) {
      case records::SettingRow::Text:
        return plain_text(value);
      case records::SettingRow::SecretText:
        return protect_text(plain_text(value));
      case records::SettingRow::ProxyText:
        // A proxy address with a user name and password is a secret like the tokens.
        if (std::string proxy = plain_text(value); proxy_has_credentials(proxy)) return protect_text(proxy);
        return plain_text(value);
      case records::SettingRow::SecretJson:
        return protect_text(json_text(value));
      case records::SettingRow::Json:
      case records::SettingRow::JsonClamped:
        break;
    }
  }
  return json_text(value);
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
  records::for_each_setting_field([&](const auto& f) { load_field(f, std::move(rows[i++]), s.*f.member); });
  return s;
}

StorageResult<void> save_settings(Database& db, const records::AppSettings& s) {
  // Every text is made before the first write, so a failed protection writes nothing.
  std::vector<std::string> texts;
  texts.reserve(records::kAppSettingsFieldCount);
  std::optional<StorageError> failure;
  records::for_each_setting_field([&](const auto& f) {
    if (failure) return;
    auto text = stored_text(f, s.*f.member);
    if (text) texts.push_back(std::move(*text));
    else failure = std::move(text).error();
  });
  if (failure) return std::unexpected(std::move(*failure));

  // One transaction: a failure half-way must not leave a record that mixes the old and the
  // new values (a new proxy with the old key, a cleared device id).
  const auto& keys = records::kAppSettingsStoreKeys;
  auto conn = lock_connection(db);
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_LET(auto stmt, conn->prepare_cached("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)"));
  for (size_t i = 0; i < keys.size(); ++i) {
    stmt.reset();
    TW_TRY(stmt.bind_all(keys[i], texts[i]));
    TW_TRY(stmt.run());
  }
  TW_TRY(tx.commit());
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
    // Only a recording whose meeting holds a transcript that passed the quality gate may go:
    // a meeting never transcribed, failed, rejected by the gate (a score below 0.3, also
    // where a recap was made of it), under way or holding only the placeholder (source
    // "none") still needs its audio for the Retry that its banner offers. So does one whose
    // transcript misses a part (a chunk the recogniser could not transcribe), told by the
    // notice over the part in the transcript or by the meeting's message: the recording is
    // the only copy of those minutes, kept until the meeting is deleted or a whole
    // transcript replaces that one.
    TW_LET(auto stmt,
           conn->prepare("SELECT m.id, m.audio_path FROM meetings m WHERE m.audio_path IS NOT NULL "
                         "AND m.audio_path != '' AND m.status IN ('completed', 'transcribed') "
                         "AND (m.quality_score IS NULL OR m.quality_score >= 0.3) "
                         "AND EXISTS (SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id "
                         "AND t.is_translation = 0 AND t.source != 'none') "
                         "AND (m.error_msg IS NULL OR instr(m.error_msg, ?2) = 0) "
                         "AND NOT EXISTS (SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id "
                         "AND t.is_translation = 0 AND instr(t.content, ?3) > 0) "
                         "AND m.created_at < datetime('now', ?1)"));
    TW_TRY(stmt.bind_all(fmt::format("-{} days", retention_days), records::kMissingPartMessage,
                         records::kMissingPartNotice));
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
