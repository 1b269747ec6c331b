// The pull reader over JSON text: strings with escapes and UTF-8 checks, numbers, skipping.
#include "records/detail/text_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace tw::records::detail {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(f));
  }
  return {};
}

int TextReader::peek_nonws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return peek();
}

JsonError TextReader::error(std::string_view msg) const { return error_at(msg, pos_); }

JsonError TextReader::error_at(std::string_view msg, std::size_t pos) const {
  if (pos > text_.size()) pos = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < pos; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{fmt::format("{} at line {} column {}", msg, line, pos - line_start)};
}

std::expected<std::string, JsonError> TextReader::read_string() {
  ++pos_;  // opening quotation mark
  std::string out;
  for (;;) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> std::expected<uint32_t, JsonError> {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return v;
        };
        auto cp = read_hex4();
        if (!cp) return std::unexpected(cp.error());
        uint32_t value = *cp;
        if (value >= 0xDC00 && value <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (value >= 0xD800 && value <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, value);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}


std::expected<std::string, JsonError> TextReader::read_key() {
  int k = peek_nonws();
  if (k == -1) return std::unexpected(error("EOF while parsing an object"));
  if (k != '"') {
    ++pos_;
    return std::unexpected(error("key must be a string"));
  }
  return read_string();
}

std::expected<void, JsonError> TextReader::expect_colon() {
  int colon = peek_nonws();
  if (colon == -1) return std::unexpected(error("EOF while parsing an object"));
  if (colon != ':') {
    ++pos_;
    return std::unexpected(error("expected `:`"));
  }
  ++pos_;
  return {};
}

std::expected<bool, JsonError> TextReader::next_member(char close) {
  const bool object = close == '}';
  int sep = peek_nonws();
  if (sep == ',') {
    ++pos_;
    return true;
  }
  if (sep == close) {
    ++pos_;
    return false;
  }
  if (sep == -1) return std::unexpected(error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
  ++pos_;
  return std::unexpected(error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
}

std::expected<std::string, JsonError> TextReader::read_member_key() {
  auto key = read_key();
  if (!key) return key;
  if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
  return key;
}

std::expected<Number, JsonError> TextReader::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&]() { int c = peek(); return c >= '0' && c <= '9'; };
  if (!digit()) {
    return std::unexpected(error(at_end() ? "EOF while parsing a value" : "invalid number"));
  }
  if (peek() == '0') {
    ++pos_;
    if (digit()) return std::unexpected(error("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) return std::unexpected(error(at_end() ? "EOF while parsing a value" : "invalid number"));
    while (digit()) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digit()) return std::unexpected(error(at_end() ? "EOF while parsing a value" : "invalid number"));
    while (digit()) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n;
  if (!is_float) {
    if (negative) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        n.kind = Number::Kind::Signed;
        n.i = v;
        return n;
      }
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
    }
  }
  double d = 0.0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    std::string_view digits(first, static_cast<std::size_t>(last - first));
    auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos && digits.size() > e + 1 && digits[e + 1] == '-') {
      n.kind = Number::Kind::Float;
      n.f = negative ? -0.0 : 0.0;
      return n;
    }
    return std::unexpected(error("number out of range"));
  }
  if (r.ec != std::errc()) return std::unexpected(error("invalid number"));
  n.kind = Number::Kind::Float;
  n.f = d;
  return n;
}

std::expected<void, JsonError> TextReader::expect_word(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != c) {
      ++pos_;
      return std::unexpected(error("expected ident"));
    }
    ++pos_;
  }
  return {};
}

std::expected<void, JsonError> TextReader::skip_value(int depth) {
  int c = peek_nonws();
  switch (c) {
    case -1: return std::unexpected(error("EOF while parsing a value"));
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 'n': return expect_word("null");
    case 't': return expect_word("true");
    case 'f': return expect_word("false");
    case '[':
    case '{': {
      if (depth + 1 > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
      bool object = c == '{';
      char close = object ? '}' : ']';
      ++pos_;
      int d = peek_nonws();
      if (d == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        if (object) {
          auto key = read_member_key();
          if (!key) return std::unexpected(key.error());
        }
        auto v = skip_value(depth + 1);
        if (!v) return v;
        auto more = next_member(close);
        if (!more) return std::unexpected(more.error());
        if (*more) continue;
        return {};
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      ++pos_;
      return std::unexpected(error("expected value"));
  }
}

std::expected<nlohmann::json, JsonError> TextReader::parse_value(int depth) {
  int c = peek_nonws();
  switch (c) {
    case -1: return std::unexpected(error("EOF while parsing a value"));
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case 'n': {
      auto r = expect_word("null");
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(nullptr);
    }
    case 't': {
      auto r = expect_word("true");
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(true);
    }
    case 'f': {
      auto r = expect_word("false");
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(false);
    }
    case '[':
    case '{': {
      if (depth + 1 > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
      bool object = c == '{';
      char close = object ? '}' : ']';
      nlohmann::json out = object ? nlohmann::json::object() : nlohmann::json::array();
      ++pos_;
      int d = peek_nonws();
      if (d == close) {
        ++pos_;
        return out;
      }
      for (;;) {
        std::string key;
        if (object) {
          auto ks = read_member_key();
          if (!ks) return std::unexpected(ks.error());
          key = std::move(*ks);
        }
        auto v = parse_value(depth + 1);
        if (!v) return v;
        if (object) {
          out[key] = std::move(*v);  // a repeated key keeps its later value
        } else {
          out.push_back(std::move(*v));
        }
        auto more = next_member(close);
        if (!more) return std::unexpected(more.error());
        if (*more) continue;
        return out;
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::Unsigned: return nlohmann::json(n->u);
          case Number::Kind::Signed: return nlohmann::json(n->i);
          case Number::Kind::Float: return nlohmann::json(n->f);
        }
      }
      ++pos_;
      return std::unexpected(error("expected value"));
  }
}

std::expected<void, JsonError> TextReader::expect_end() {
  if (peek_nonws() != -1) {
    ++pos_;
    return std::unexpected(error("trailing characters"));
  }
  return {};
}

std::expected<std::string, JsonError> TextReader::describe_and_skip() {
  int c = peek_nonws();
  std::string what;
  switch (c) {
    case 'n': what = "null"; break;
    case 't': what = "boolean `true`"; break;
    case 'f': what = "boolean `false`"; break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return fmt::format("string {}", quote_json_string(*s));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        return n->describe();
      }
      break;
  }
  // skip_value refuses what is not a value with "expected value" (or the end of the text).
  auto skipped = skip_value();
  if (!skipped) return std::unexpected(skipped.error());
  return what;
}

std::expected<std::string, JsonError> TextReader::read_string_value() {
  int c = peek_nonws();
  if (c == '"') return read_string();
  if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  auto d = describe_and_skip();
  if (!d) return std::unexpected(d.error());
  return std::unexpected(error(fmt::format("invalid type: {}, expected a string", *d)));
}

std::expected<std::optional<std::string>, JsonError> TextReader::read_optional_string_value() {
  int c = peek_nonws();
  if (c == 'n') {
    auto r = expect_word("null");
    if (!r) return std::unexpected(r.error());
    return std::optional<std::string>();
  }
  auto s = read_string_value();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<double, JsonError> TextReader::read_f64_value() {
  int c = peek_nonws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = read_number();
    if (!n) return std::unexpected(n.error());
    return n->as_double();
  }
  if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  auto d = describe_and_skip();
  if (!d) return std::unexpected(d.error());
  return std::unexpected(error(fmt::format("invalid type: {}, expected f64", *d)));
}

std::expected<int64_t, JsonError> TextReader::read_i64_value() {
  int c = peek_nonws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::Signed: return n->i;
      case Number::Kind::Unsigned:
        if (n->u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return std::unexpected(error(fmt::format("invalid value: {}, expected i64", n->describe())));
        }
        return static_cast<int64_t>(n->u);
      case Number::Kind::Float:
        return std::unexpected(error(fmt::format("invalid type: {}, expected i64", n->describe())));
    }
  }
  if (c == -1) return std::unexpected(error("EOF while parsing a value"));
  auto d = describe_and_skip();
  if (!d) return std::unexpected(d.error());
  return std::unexpected(error(fmt::format("invalid type: {}, expected i64", *d)));
}

std::expected<std::optional<int64_t>, JsonError> TextReader::read_optional_i64_value() {
  int c = peek_nonws();
  if (c == 'n') {
    auto r = expect_word("null");
    if (!r) return std::unexpected(r.error());
    return std::optional<int64_t>();
  }
  auto v = read_i64_value();
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
}

}  // namespace tw::records::detail
