// The nine settings enumerations: variants in their binding order, wire strings, debug
// names, and the JSON writer and readers of each.
#pragma once

#include "records/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tw::records {

enum class WhisperModel : uint8_t { BaseEn, SmallEn, Small, Medium, LargeV3Turbo };
enum class LanguageMode : uint8_t { EnglishOnly, Multilingual };
enum class SummaryMode : uint8_t { RuleBased, LlmLocal, LlmCloud };
enum class ExportFormat : uint8_t { Markdown, Json, Txt };
enum class CaptureSource : uint8_t { Loopback, Microphone, Both };
enum class LocalLlmModel : uint8_t { Gemma3_1b, Phi4Mini };
enum class WhisperBackend : uint8_t { Auto, Vulkan, Metal, CoreMl, Cpu };
enum class AutoDetectAction : uint8_t { AutoStart, Prompt };
enum class PersonaId : uint8_t { General, Sales, Engineering, Product, CustomerSuccess };

// Wire string of a variant ("small", "llm-cloud", "core-ml", ...).
std::string_view to_string(WhisperModel v);
std::string_view to_string(LanguageMode v);
std::string_view to_string(SummaryMode v);
std::string_view to_string(ExportFormat v);
std::string_view to_string(CaptureSource v);
std::string_view to_string(LocalLlmModel v);
std::string_view to_string(WhisperBackend v);
std::string_view to_string(AutoDetectAction v);
std::string_view to_string(PersonaId v);

// Debug names (the identifier) of the four enumerations that log lines print:
// "Small", "LlmCloud", "Phi4Mini", "CustomerSuccess".
std::string_view debug_name(WhisperModel v);
std::string_view debug_name(SummaryMode v);
std::string_view debug_name(LocalLlmModel v);
std::string_view debug_name(PersonaId v);

// Exact, case-sensitive match against the wire strings ("coreml" also gives CoreMl).
template <typename E>
std::optional<E> parse_enum(std::string_view wire);

// Every variant in order (e.g. for the persona registry).
template <typename E>
std::span<const E> all_variants();

// Writers: append the wire string as a JSON string. Cannot fail.
void serialize_whisper_model(WhisperModel v, JsonWriter& w);
void serialize_language_mode(LanguageMode v, JsonWriter& w);
void serialize_summary_mode(SummaryMode v, JsonWriter& w);
void serialize_export_format(ExportFormat v, JsonWriter& w);
void serialize_capture_source(CaptureSource v, JsonWriter& w);
void serialize_local_llm_model(LocalLlmModel v, JsonWriter& w);
void serialize_whisper_backend(WhisperBackend v, JsonWriter& w);
void serialize_auto_detect_action(AutoDetectAction v, JsonWriter& w);
void serialize_persona_id(PersonaId v, JsonWriter& w);

inline void write_json(JsonWriter& w, WhisperModel v) { serialize_whisper_model(v, w); }
inline void write_json(JsonWriter& w, LanguageMode v) { serialize_language_mode(v, w); }
inline void write_json(JsonWriter& w, SummaryMode v) { serialize_summary_mode(v, w); }
inline void write_json(JsonWriter& w, ExportFormat v) { serialize_export_format(v, w); }
inline void write_json(JsonWriter& w, CaptureSource v) { serialize_capture_source(v, w); }
inline void write_json(JsonWriter& w, LocalLlmModel v) { serialize_local_llm_model(v, w); }
inline void write_json(JsonWriter& w, WhisperBackend v) { serialize_whisper_backend(v, w); }
inline void write_json(JsonWriter& w, AutoDetectAction v) { serialize_auto_detect_action(v, w); }
inline void write_json(JsonWriter& w, PersonaId v) { serialize_persona_id(v, w); }

// Readers, value entry: a JSON string holding the wire string, or an object whose single
// member is named by the wire string and holds null.
std::expected<WhisperModel, JsonError> deserialize_whisper_model(const nlohmann::json& v);
std::expected<LanguageMode, JsonError> deserialize_language_mode(const nlohmann::json& v);
std::expected<SummaryMode, JsonError> deserialize_summary_mode(const nlohmann::json& v);
std::expected<ExportFormat, JsonError> deserialize_export_format(const nlohmann::json& v);
std::expected<CaptureSource, JsonError> deserialize_capture_source(const nlohmann::json& v);
std::expected<LocalLlmModel, JsonError> deserialize_local_llm_model(const nlohmann::json& v);
std::expected<WhisperBackend, JsonError> deserialize_whisper_backend(const nlohmann::json& v);
std::expected<AutoDetectAction, JsonError> deserialize_auto_detect_action(const nlohmann::json& v);
std::expected<PersonaId, JsonError> deserialize_persona_id(const nlohmann::json& v);

// Readers, text entry: a whole JSON text (a stored settings value such as "\"small\"").
std::expected<WhisperModel, JsonError> deserialize_whisper_model_text(std::string_view json);
std::expected<LanguageMode, JsonError> deserialize_language_mode_text(std::string_view json);
std::expected<SummaryMode, JsonError> deserialize_summary_mode_text(std::string_view json);
std::expected<ExportFormat, JsonError> deserialize_export_format_text(std::string_view json);
std::expected<CaptureSource, JsonError> deserialize_capture_source_text(std::string_view json);
std::expected<LocalLlmModel, JsonError> deserialize_local_llm_model_text(std::string_view json);
std::expected<WhisperBackend, JsonError> deserialize_whisper_backend_text(std::string_view json);
std::expected<AutoDetectAction, JsonError> deserialize_auto_detect_action_text(std::string_view json);
std::expected<PersonaId, JsonError> deserialize_persona_id_text(std::string_view json);

// from_json / from_json_value for every enumeration (text entry and value entry).
#define TW_RECORDS_ENUM_READERS(E)                                            \
  template <>                                                                \
  std::expected<E, JsonError> from_json<E>(std::string_view text);           \
  template <>                                                                \
  std::expected<E, JsonError> from_json_value<E>(const nlohmann::json& v);   \
  template <>                                                                \
  std::optional<E> parse_enum<E>(std::string_view wire);                     \
  template <>                                                                \
  std::span<const E> all_variants<E>();
TW_RECORDS_ENUM_READERS(WhisperModel)
TW_RECORDS_ENUM_READERS(LanguageMode)
TW_RECORDS_ENUM_READERS(SummaryMode)
TW_RECORDS_ENUM_READERS(ExportFormat)
TW_RECORDS_ENUM_READERS(CaptureSource)
TW_RECORDS_ENUM_READERS(LocalLlmModel)
TW_RECORDS_ENUM_READERS(WhisperBackend)
TW_RECORDS_ENUM_READERS(AutoDetectAction)
TW_RECORDS_ENUM_READERS(PersonaId)
#undef TW_RECORDS_ENUM_READERS

}  // namespace tw::records
