// Wire strings, debug names, writers and readers of the settings enumerations.
#include "records/enums.hpp"

#include "records/detail/text_reader.hpp"

#include <fmt/format.h>

namespace tw::records {

namespace {

template <typename E>
struct Table;

#define TW_TABLE(E, ...)                                                   \
  template <>                                                              \
  struct Table<E> {                                                        \
    static constexpr std::string_view wire[] = {__VA_ARGS__};              \
  };

TW_TABLE(WhisperModel, "baseEn", "smallEn", "small", "medium", "largeV3Turbo")
TW_TABLE(LanguageMode, "english-only", "multilingual")
TW_TABLE(SummaryMode, "rule-based", "llm-local", "llm-cloud")
TW_TABLE(ExportFormat, "markdown", "json", "txt")
TW_TABLE(CaptureSource, "loopback", "microphone", "both")
TW_TABLE(LocalLlmModel, "gemma3_1b", "phi4Mini")
TW_TABLE(WhisperBackend, "auto", "vulkan", "metal", "core-ml", "cpu")
TW_TABLE(AutoDetectAction, "auto-start", "prompt")
TW_TABLE(PersonaId, "general", "sales", "engineering", "product", "customer-success")
#undef TW_TABLE

template <typename E>
constexpr std::size_t count() {
  return std::size(Table<E>::wire);
}

template <typename E>
std::string_view wire_of(E v) {
  auto i = static_cast<std::size_t>(v);
  return i < count<E>() ? Table<E>::wire[i] : std::string_view("?");
}

template <typename E>
std::optional<E> match(std::string_view candidate) {
  for (std::size_t i = 0; i < count<E>(); ++i) {
    if (Table<E>::wire[i] == candidate) return static_cast<E>(i);
  }
  if constexpr (std::is_same_v<E, WhisperBackend>) {
    if (candidate == "coreml") return WhisperBackend::CoreMl;
  }
  return std::nullopt;
}

// The accepted names, in table order, as a no-match error lists them.
template <typename E>
std::vector<std::string_view> accepted_names() {
  std::vector<std::string_view> names(std::begin(Table<E>::wire), std::end(Table<E>::wire));
  if constexpr (std::is_same_v<E, WhisperBackend>) {
    names.insert(names.begin() + 4, "coreml");
  }
  return names;
}

template <typename E>
std::expected<E, JsonError> match_or_error(std::string_view candidate) {
  if (auto v = match<E>(candidate)) return *v;
  return std::unexpected(json_errors::unknown_variant(candidate, accepted_names<E>()));
}

template <typename E>
std::expected<E, JsonError> read_value(const nlohmann::json& v) {
  if (v.is_string()) return match_or_error<E>(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(json_errors::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    auto variant = match_or_error<E>(it.key());
    if (!variant) return variant;
    if (!it.value().is_null()) {
      return std::unexpected(json_errors::invalid_type(json_errors::describe(it.value()), "unit variant"));
    }
    return variant;
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(v), "string or map"));
}

template <typename E>
std::expected<E, JsonError> read_text(std::string_view text) {
  detail::TextReader r(text);
  int c = r.peek_nonws();
  std::expected<E, JsonError> result = std::unexpected(JsonError{});
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    auto m = match_or_error<E>(*s);
    if (!m) return std::unexpected(r.error(m.error().text));
    result = *m;
  } else if (c == '{') {
    r.advance();
    auto name = r.read_key();
    if (!name) return std::unexpected(name.error());
    auto m = match_or_error<E>(*name);
    if (!m) return std::unexpected(r.error(m.error().text));
    if (auto colon = r.expect_colon(); !colon) return std::unexpected(colon.error());
    int v = r.peek_nonws();
    if (v == -1) return std::unexpected(r.error("EOF while parsing a value"));
    if (v != 'n') {
      auto d = r.describe_and_skip();
      if (!d) return std::unexpected(d.error());
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected unit variant", *d)));
    }
    auto null = r.expect_word("null");
    if (!null) return std::unexpected(null.error());
    int close = r.peek_nonws();
    if (close == -1) return std::unexpected(r.error("EOF while parsing an object"));
    if (close != '}') {
      r.advance();
      return std::unexpected(r.error("expected `}`"));
    }
    r.advance();
    result = *m;
  } else {
    r.advance();
    return std::unexpected(r.error("expected value"));
  }
  auto end = r.expect_end();
  if (!end) return std::unexpected(end.error());
  return result;
}

template <typename E>
std::span<const E> variants() {
  static const auto all = [] {
    std::array<E, count<E>()> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<E>(i);
    return a;
  }();
  return all;
}

}  // namespace

std::string_view to_string(WhisperModel v) { return wire_of(v); }
std::string_view to_string(LanguageMode v) { return wire_of(v); }
std::string_view to_string(SummaryMode v) { return wire_of(v); }
std::string_view to_string(ExportFormat v) { return wire_of(v); }
std::string_view to_string(CaptureSource v) { return wire_of(v); }
std::string_view to_string(LocalLlmModel v) { return wire_of(v); }
std::string_view to_string(WhisperBackend v) { return wire_of(v); }
std::string_view to_string(AutoDetectAction v) { return wire_of(v); }
std::string_view to_string(PersonaId v) { return wire_of(v); }

std::string_view debug_name(WhisperModel v) {
  static constexpr std::string_view names[] = {"BaseEn", "SmallEn", "Small", "Medium", "LargeV3Turbo"};
  return names[static_cast<std::size_t>(v) % std::size(names)];
}
std::string_view debug_name(SummaryMode v) {
  static constexpr std::string_view names[] = {"RuleBased", "LlmLocal", "LlmCloud"};
  return names[static_cast<std::size_t>(v) % std::size(names)];
}
std::string_view debug_name(LocalLlmModel v) {
  static constexpr std::string_view names[] = {"Gemma3_1b", "Phi4Mini"};
  return names[static_cast<std::size_t>(v) % std::size(names)];
}
std::string_view debug_name(PersonaId v) {
  static constexpr std::string_view names[] = {"General", "Sales", "Engineering", "Product", "CustomerSuccess"};
  return names[static_cast<std::size_t>(v) % std::size(names)];
}

#define TW_ENUM_IMPL(E, snake)                                                                      \
  void serialize_##snake(E v, JsonWriter& w) { w.value(wire_of(v)); }                               \
  std::expected<E, JsonError> deserialize_##snake(const nlohmann::json& v) { return read_value<E>(v); } \
  std::expected<E, JsonError> deserialize_##snake##_text(std::string_view json) { return read_text<E>(json); } \
  template <>                                                                                       \
  std::expected<E, JsonError> from_json<E>(std::string_view text) {                                 \
    return read_text<E>(text);                                                                      \
  }                                                                                                 \
  template <>                                                                                       \
  std::expected<E, JsonError> from_json_value<E>(const nlohmann::json& v) {                         \
    return read_value<E>(v);                                                                        \
  }                                                                                                 \
  template <>                                                                                       \
  std::optional<E> parse_enum<E>(std::string_view wire) {                                           \
    return match<E>(wire);                                                                          \
  }                                                                                                 \
  template <>                                                                                       \
  std::span<const E> all_variants<E>() {                                                            \
    return variants<E>();                                                                           \
  }

TW_ENUM_IMPL(WhisperModel, whisper_model)
TW_ENUM_IMPL(LanguageMode, language_mode)
TW_ENUM_IMPL(SummaryMode, summary_mode)
TW_ENUM_IMPL(ExportFormat, export_format)
TW_ENUM_IMPL(CaptureSource, capture_source)
TW_ENUM_IMPL(LocalLlmModel, local_llm_model)
TW_ENUM_IMPL(WhisperBackend, whisper_backend)
TW_ENUM_IMPL(AutoDetectAction, auto_detect_action)
TW_ENUM_IMPL(PersonaId, persona_id)
#undef TW_ENUM_IMPL

}  // namespace tw::records
