// The settings record stored one row per field in `settings`, the one-key reads and writes,
// the stored-text readers, and the audio retention clean-up.
#pragma once

#include "records/settings.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::storage {

// The text of one settings row; absent when there is no row.
StorageResult<std::optional<std::string>> get_setting(Database& db, std::string_view key);
// INSERT OR REPLACE of one row.
StorageResult<void> set_setting(Database& db, std::string_view key, std::string_view value);

// The record from the table: defaults for missing rows and unreadable texts; protected
// values are read back in clear (a value that cannot be unprotected leaves the default).
StorageResult<records::AppSettings> load_settings(Database& db);
// Writes all 36 rows in field order in one transaction (all or none); secrets are stored
// protected.
StorageResult<void> save_settings(Database& db, const records::AppSettings& settings);
// Writes the model-hub token's row alone, protected, leaving every other row as it is.
StorageResult<void> save_hf_token(Database& db, std::string_view token);

// Readers of stored JSON texts: the value, or nothing when the whole text (white space
// around it allowed) is not a value of the type.
template <typename T>
std::optional<T> parse_json_setting(std::string_view text);
std::optional<bool> parse_json_bool(std::string text);

// Whether a proxy address carries user credentials ("http://user:pass@host:port").
bool proxy_has_credentials(std::string_view proxy);

// Deletes the recordings (with their "_mic.wav"/"_lb.wav" companions and ".autodetect"
// marker) of meetings older than the retention whose transcript passed the quality gate
// ("completed" or "transcribed" with a real transcript) and misses no part of the recording
// (records::kMissingPartNotice in it, records::kMissingPartMessage in the meeting's
// message), and clears their audio_path; the audio of every other meeting stays for its
// Retry. Returns how many meetings released it.
StorageResult<uint32_t> cleanup_expired_audio(Database& db, uint32_t retention_days);

}  // namespace tw::storage
