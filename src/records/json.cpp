// The JSON layer: float and time forms, string escaping, the streaming writer, parsing into
// nlohmann values and the texts of the usual refusals.
#include "records/json.hpp"

#include "records/detail/json_forms.hpp"
#include "records/detail/text_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <system_error>

namespace tw::records {

namespace {

// The shortest round-trip digits of a finite non-zero magnitude and the decimal exponent of
// the first digit: value = 0.d1d2d3... * 10^(exp10 + 1)... i.e. d1.d2d3 * 10^exp10.
template <typename F>
void shortest_digits(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int ev = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), ev);
  exp10 = ev;
}

// Shortest form with a fraction or an exponent; `max_fixed` is the largest number of
// integer digits written without an exponent (16 for doubles, 13 for floats). Written into
// the caller's buffer: an answer holds tens of thousands of numbers.
template <typename F>
char* write_float(char* out, F v, int max_fixed) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (std::signbit(v)) *out++ = '-';
  if (v == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // The shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char sci[detail::kFloatFormBytes];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
  char digits[detail::kFloatFormBytes];
  int length = 0;
  const char* p = sci;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  while (length > 1 && digits[length - 1] == '0') --length;
  int exp10 = 0;
  bool negative_exp = false;
  if (p < sci_end) ++p;  // 'e'
  if (p < sci_end && (*p == '+' || *p == '-')) negative_exp = *p++ == '-';
  for (; p < sci_end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative_exp) exp10 = -exp10;
  const int kk = exp10 + 1;    // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;   // value = digits * 10^k
  auto put = [&out](const char* from, int n) {
    std::memcpy(out, from, static_cast<std::size_t>(n));
    out += n;
  };
  auto zeros = [&out](int n) {
    std::memset(out, '0', static_cast<std::size_t>(n));
    out += n;
  };
  if (k >= 0 && kk <= max_fixed) {
    put(digits, length);
    zeros(k);
    put(".0", 2);
  } else if (kk > 0 && kk <= max_fixed) {
    put(digits, kk);
    *out++ = '.';
    put(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    zeros(-kk);
    put(digits, length);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      put(digits + 1, length - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

// Shortest digits laid out without exponent and without a forced fraction.
template <typename F>
std::string display_float(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return out;
  }
  std::string digits;
  int exp10 = 0;
  shortest_digits(v, digits, exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace

namespace detail {
char* write_f64(char* out, double v) { return write_float(out, v, 16); }
char* write_f32(char* out, float v) { return write_float(out, v, 13); }
}  // namespace detail

std::string format_f64(double v) {
  char buf[detail::kFloatFormBytes];
  return std::string(buf, detail::write_f64(buf, v));
}
std::string format_f32(float v) {
  char buf[detail::kFloatFormBytes];
  return std::string(buf, detail::write_f32(buf, v));
}
std::string display_f32(float v) { return display_float(v); }

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(std::chrono::sys_seconds secs, std::uint32_t nanos, std::string_view zone) {
  using namespace std::chrono;
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += zone;
  return out;
}

namespace {

std::string format_utc_time(UtcTime t, std::string_view zone) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return format_rfc3339(secs, static_cast<std::uint32_t>((t - secs).count()), zone);
}

}  // namespace

std::string format_rfc3339(UtcTime t) { return format_utc_time(t, "Z"); }
std::string format_rfc3339_offset(UtcTime t) { return format_utc_time(t, "+00:00"); }

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = detail::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    // Eight bytes at a time through plain text (most of a transcript), then byte by byte.
    while (run + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, s.data() + run, 8);
      if (detail::any_to_escape(v)) break;
      run += 8;
    }
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = detail::utf8_sequence_length(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

std::string quote_json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------
// Writer

JsonWriter::JsonWriter(JsonStyle style) : style_(style) {}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  // Inside an array: separate from the previous element.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (style_ == JsonStyle::Pretty) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

void JsonWriter::end_object() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (style_ == JsonStyle::Pretty && !was_empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (style_ == JsonStyle::Pretty && !was_empty) newline_indent();
  out_ += ']';
}

void JsonWriter::key(std::string_view k) {
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (style_ == JsonStyle::Pretty) newline_indent();
  append_json_string(out_, k);
  out_ += style_ == JsonStyle::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::value(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(double d) {
  before_value();
  char buf[detail::kFloatFormBytes];
  out_.append(buf, detail::write_f64(buf, d));
}

void JsonWriter::value(float f) {
  before_value();
  char buf[detail::kFloatFormBytes];
  out_.append(buf, detail::write_f32(buf, f));
}

void JsonWriter::value(std::nullptr_t) {
  before_value();
  out_ += "null";
}

void JsonWriter::value_i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::value_u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::value_path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) {
    fail("path contains invalid UTF-8 characters");
    value(nullptr);
    return;
  }
  value(std::string_view(s));
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void JsonWriter::fail(std::string text) {
  if (!error_) error_ = JsonError{std::move(text)};
}

void write_json(JsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      w.null();
      break;
    case T::boolean: w.value(v.get<bool>()); break;
    case T::number_integer: w.value_i64(v.get<int64_t>()); break;
    case T::number_unsigned: w.value_u64(v.get<uint64_t>()); break;
    case T::number_float: w.value(v.get<double>()); break;
    case T::string: w.value(v.get_ref<const std::string&>()); break;
    case T::array:
      w.begin_array();
      for (const auto& e : v) write_json(w, e);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_json(w, it.value());
      }
      w.end_object();
      break;
  }
}

std::string write_value(const nlohmann::json& v, JsonStyle style) {
  JsonWriter w(style);
  write_json(w, v);
  return w.take();
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
  detail::TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  auto end = r.expect_end();
  if (!end) return std::unexpected(end.error());
  return v;
}

namespace json_errors {

JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

JsonError invalid_value(std::string_view unexpected, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

JsonError invalid_length(std::size_t len, std::string_view expected) {
  return JsonError{fmt::format("invalid length {}, expected {}", len, expected)};
}

JsonError missing_field(std::string_view name) { return JsonError{fmt::format("missing field `{}`", name)}; }

JsonError duplicate_field(std::string_view name) {
  return JsonError{fmt::format("duplicate field `{}`", name)};
}

JsonError unknown_variant(std::string_view candidate, const std::vector<std::string_view>& names) {
  std::string list;
  if (names.empty()) {
    list = "there are no variants";
  } else if (names.size() == 1) {
    list = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    list = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return JsonError{fmt::format("unknown variant `{}`, {}", candidate, list)};
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    case T::string: return fmt::format("string {}", quote_json_string(v.get_ref<const std::string&>()));
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: return "value";
  }
  return "value";
}

}  // namespace json_errors

}  // namespace tw::records
