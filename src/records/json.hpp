// The project's thin JSON layer over nlohmann-json: one writer (compact or 2-space
// indented) with fixed key order, null for absent optionals, the shortest float forms and
// minimal escaping; and readers whose error texts carry what was refused and where.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw::records {

// A refused read (or, rarely, a refused write). `text` is the whole description, e.g.
// "missing field `name` at line 1 column 42" or "invalid type: null, expected a string".
struct JsonError {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const JsonError&) const = default;
};

// A UTC instant with nanosecond resolution; written as RFC 3339 text ending in "Z".
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time.
UtcTime utc_now();

// "2025-03-01T09:15:00" + `zone` for the second `secs` and `nanos` into it, with 3, 6 or 9
// fraction digits only when the fraction is not zero.
std::string format_rfc3339(std::chrono::sys_seconds secs, std::uint32_t nanos, std::string_view zone);
// "2025-03-01T09:15:00Z": the form of the records' times.
std::string format_rfc3339(UtcTime t);
// "2025-03-01T09:15:00+00:00": the same with the offset written out, the form of the
// store's times.
std::string format_rfc3339_offset(UtcTime t);

// Shortest text that reads back to the same value, always with a fraction or an exponent:
// 3.0, 0.5, 1e16, 1.5e-7, -0.0. Not finite: "null".
std::string format_f64(double v);
std::string format_f32(float v);
// The shortest digits of the value without exponent and without a forced fraction, as used
// inside messages: 2, 1.5, -0.25, 0.0000001, NaN, inf, -inf.
std::string display_f32(float v);

// Appends `s` as a JSON string (with quotes): quotation mark and backslash escaped,
// \b \t \n \f \r, other control characters as \u00xx; everything else unchanged. Bytes that
// are not valid UTF-8 are written as U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view s);
std::string quote_json_string(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

enum class JsonStyle { Compact, Pretty };

// Streaming writer into one growing text buffer. Pretty style: two spaces per level, line
// feeds, ": " after keys, empty containers as "{}" / "[]", no trailing line break.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void value(std::string_view s);
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(bool b);
  void value(double d);
  void value(float f);
  void value(std::nullptr_t);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  void value(T v) { value_i64(static_cast<int64_t>(v)); }
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  void value(T v) { value_u64(static_cast<uint64_t>(v)); }
  void value_i64(int64_t v);
  void value_u64(uint64_t v);
  void null() { value(nullptr); }
  // A path as text; a path that is not valid UTF-8 records the error
  // "path contains invalid UTF-8 characters" and writes null in its place.
  void value_path(const std::filesystem::path& p);
  // A value already encoded as JSON text (inserted as is).
  void raw(std::string_view json);

  // Marks the write as failed; the first failure is kept.
  void fail(std::string text);
  const std::optional<JsonError>& error() const { return error_; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }
  JsonStyle style() const { return style_; }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  JsonStyle style_;
  // One entry per open container: true while it has no member yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
  std::optional<JsonError> error_;
};

// Writes one nlohmann value with this layer's rules (keys in the object's own order, which
// for nlohmann::json is ascending byte order; floats in the shortest form; non-finite as null).
void write_json(JsonWriter& w, const nlohmann::json& v);
std::string write_value(const nlohmann::json& v, JsonStyle style = JsonStyle::Compact);

// Scalars and containers; every record adds its own write_json overload beside its type.
inline void write_json(JsonWriter& w, const std::string& v) { w.value(v); }
inline void write_json(JsonWriter& w, std::string_view v) { w.value(v); }
inline void write_json(JsonWriter& w, bool v) { w.value(v); }
inline void write_json(JsonWriter& w, double v) { w.value(v); }
inline void write_json(JsonWriter& w, float v) { w.value(v); }
inline void write_json(JsonWriter& w, const char* v) { w.value(std::string_view(v)); }
// Every integer width, signed or not, in decimal.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_json(JsonWriter& w, T v) {
  w.value(v);
}
inline void write_json(JsonWriter& w, const std::filesystem::path& v) { w.value_path(v); }
inline void write_json(JsonWriter& w, UtcTime v) { w.value(format_rfc3339(v)); }

template <typename T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <typename T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

// Writes one member: the key, then the value.
template <typename T>
void write_member(JsonWriter& w, std::string_view key, const T& v) {
  w.key(key);
  write_json(w, v);
}

// Compact text of any writable value (records, lists of records, scalars, optionals).
template <typename T>
std::string to_json_string(const T& v) {
  JsonWriter w(JsonStyle::Compact);
  write_json(w, v);
  return w.take();
}

// Indented text of any writable value.
template <typename T>
std::string to_json_pretty(const T& v) {
  JsonWriter w(JsonStyle::Pretty);
  write_json(w, v);
  return w.take();
}

// Compact text, or the writer's error (only a path that is not valid UTF-8 fails).
template <typename T>
std::expected<std::string, JsonError> try_to_json_string(const T& v) {
  JsonWriter w(JsonStyle::Compact);
  write_json(w, v);
  if (w.error()) return std::unexpected(*w.error());
  return w.take();
}

// Parses JSON text into an nlohmann value (a key named twice keeps its later value).
// Errors read like "expected value at line 1 column 1", "trailing characters at line 1
// column 9", "EOF while parsing an object at line 3 column 0".
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

// Reads a record from JSON text. Specialised for the records that have readers:
// TranscriptSegment, std::vector<TranscriptSegment>, CloudAccount, TokenPair,
// LoginResponse, AppSettings, CaptureConfig and the nine settings enumerations.
template <typename T>
std::expected<T, JsonError> from_json(std::string_view text);

// Reads a record from an already parsed value (AppSettings, CaptureConfig, enumerations).
template <typename T>
std::expected<T, JsonError> from_json_value(const nlohmann::json& v);

// Helpers for readers written elsewhere: the texts of the usual refusals.
namespace json_errors {
// "invalid type: null, expected a string" (unexpected is e.g. "null", "boolean `true`",
// "integer `2`", "floating point `30.0`", "string \"x\"", "sequence", "map").
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
JsonError invalid_value(std::string_view unexpected, std::string_view expected);
JsonError invalid_length(std::size_t len, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError unknown_variant(std::string_view candidate, const std::vector<std::string_view>& names);
// What a parsed value is called in those texts.
std::string describe(const nlohmann::json& v);
}  // namespace json_errors

}  // namespace tw::records
