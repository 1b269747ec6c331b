// The settings record: the reader of the front end's object or array, the compact writer
// and the validation rules, each made from the field table.
#include "records/settings.hpp"

#include "common/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace tw::records {

AppSettings default_app_settings() { return AppSettings{}; }

std::string default_whisperx_model() { return "small"; }

namespace {

using json = nlohmann::json;
using FieldResult = std::expected<void, JsonError>;

FieldResult read_field(const json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

FieldResult read_field(const json& v, float& out) {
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

FieldResult read_field(const json& v, uint32_t& out) {
  uint64_t u = 0;
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", u);
  if (r) out = static_cast<uint32_t>(u);
  return r;
}

FieldResult read_field(const json& v, uint8_t& out) {
  uint64_t u = 0;
  auto r = read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8", u);
  if (r) out = static_cast<uint8_t>(u);
  return r;
}

FieldResult read_field(const json& v, std::optional<uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint32_t u = 0;
  auto r = read_field(v, u);
  if (r) out = u;
  return r;
}

FieldResult read_field(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "a string"));
  out = v.get<std::string>();
  return {};
}

FieldResult read_field(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  auto r = read_field(v, s);
  if (r) out = std::move(s);
  return r;
}

template <typename E>
  requires std::is_enum_v<E>
FieldResult read_field(const json& v, E& out) {
  auto r = from_json_value<E>(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

using Setter = FieldResult (*)(AppSettings&, const json&);

template <std::size_t I>
FieldResult set_field(AppSettings& s, const json& v) {
  return read_field(v, s.*std::get<I>(kAppSettingsFields).member);
}

template <std::size_t... I>
constexpr std::array<Setter, sizeof...(I)> make_setters(std::index_sequence<I...>) {
  return {&set_field<I>...};
}

// One reader per field, in field order.
constexpr auto kSetters = make_setters(std::make_index_sequence<kAppSettingsFieldCount>{});

// The fields an object must carry: they have no missing-key value.
constexpr auto kRequired = std::apply(
    [](const auto&... field) {
      return std::array<bool, sizeof...(field)>{(field.presence == FieldPresence::Required)...};
    },
    kAppSettingsFields);
// In the array form the first seven elements must be present.
constexpr std::size_t kArrayMinimum = 7;
// The array form's length message names the field count.
static_assert(kAppSettingsFieldCount == 36, "the array form's message says 36 elements");

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kAppSettingsFieldCount; ++i) {
    if (kAppSettingsJsonKeys[i] == key) return i;
  }
  return std::nullopt;
}

// The message of a whole number outside its rule's range, named by its store key.
std::optional<std::string> rule_problem(std::string_view name, const SettingRule& rule, uint32_t v) {
  if (v >= rule.min && v <= rule.max) return std::nullopt;
  return fmt::format("{} must be between {} and {}, got {}", name, rule.min, rule.max, v);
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
  // The defaults are the missing-key values.
  AppSettings s = default_app_settings();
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
    for (std::size_t idx = 0; idx < kAppSettingsFieldCount; ++idx) {
      if (kRequired[idx] && !seen[idx]) return std::unexpected(json_errors::missing_field(kAppSettingsJsonKeys[idx]));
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

std::optional<std::string> vad_threshold_problem(const float& v) {
  if (v >= 0.0f && v <= 1.0f) return std::nullopt;
  return fmt::format("vad_threshold must be between 0.0 and 1.0, got {}", display_f32(v));
}

// A text with a control character (a line break, a NUL, an escape) cannot travel in a
// header; a tab is the one a header value may hold.
std::optional<std::string> control_problem(std::string_view what, const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const bool control = std::any_of(v->begin(), v->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
  if (!control) return std::nullopt;
  return fmt::format("{} holds a line break or another control character; enter it on one line, as given", what);
}

std::optional<std::string> openai_endpoint_problem(const std::optional<std::string>& v) {
  if (auto control = control_problem("The OpenAI endpoint", v)) return control;
  // Blank is the public service; anything else must be an address the clients can speak to.
  if (!v || v->empty()) return std::nullopt;
  if (auto address = url::parse_service_address(*v, "The API endpoint"); !address) return address.error();
  return std::nullopt;
}

AzureDeployments azure_deployments(const AppSettings& s) {
  auto named = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
  AzureDeployments d{named(s.azure_whisper_deployment), named(s.azure_chat_deployment)};
  if (d.whisper && !d.chat) d.chat = std::string(kDefaultAzureChatDeployment);
  if (d.chat && !d.whisper) d.whisper = std::string(kDefaultAzureWhisperDeployment);
  return d;
}
std::optional<std::string> azure_whisper_deployment_problem(const std::optional<std::string>& v) {
  return control_problem("The Azure transcription deployment", v);
}
std::optional<std::string> azure_chat_deployment_problem(const std::optional<std::string>& v) {
  return control_problem("The Azure chat deployment", v);
}
std::optional<std::string> hf_token_problem(const std::optional<std::string>& v) {
  return control_problem("The HuggingFace token", v);
}
std::optional<std::string> http_proxy_problem(const std::optional<std::string>& v) {
  return control_problem("The HTTP proxy address", v);
}

std::optional<std::string> openai_api_key_problem(const std::optional<std::string>& v) {
  if (auto control = control_problem("The OpenAI API key", v)) return control;
  if (!v) return std::nullopt;
  std::size_t n = trimmed_char_count(*v);
  if (n >= 1 && n <= 19) return std::string("OpenAI API key is too short (must be at least 20 characters)");
  return std::nullopt;
}

std::optional<std::string> expected_speakers_problem(const std::optional<uint32_t>& v) {
  if (v && (*v == 1 || *v > 20)) return fmt::format("expected_speakers must be 0 (auto) or 2-20, got {}", *v);
  return std::nullopt;
}

std::optional<std::string> validate_settings(const AppSettings& s) {
  // The rules are asked in field order; the first that fails answers.
  std::optional<std::string> problem;
  for_each_setting_field([&](const auto& field) {
    if (problem) return;
    const auto& value = s.*field.member;
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(value)>>) {
      if (field.rule) problem = rule_problem(field.store_key, *field.rule, value);
    }
    if (!problem && field.problem) problem = field.problem(value);
  });
  return problem;
}

void write_json(JsonWriter& w, const AppSettings& s) {
  w.begin_object();
  for_each_setting_field([&](const auto& field) { write_member(w, field.json_key, s.*field.member); });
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
