// A small pull reader over JSON text, used by the records whose readers work on text
// (segments, account records, stored enumeration values): it reports every refusal with
// the line and column where it was found.
#pragma once

#include "records/json.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tw::records::detail {

// A JSON number as written: a whole number that fits 64 bits stays an integer.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;

  double as_double() const;
  // The refusal text's view of it: "integer `2`", "floating point `2.5`".
  std::string describe() const;
};

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips blank, tab, line feed and carriage return; returns the next byte or -1 at the end.
  int peek_nonws();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // `msg` followed by " at line L column C" for the current position.
  JsonError error(std::string_view msg) const;
  JsonError error_at(std::string_view msg, std::size_t pos) const;

  // The reader stands on the opening quotation mark.
  std::expected<std::string, JsonError> read_string();
  // Before an object member (after white space): its key, refusing what is not a string.
  std::expected<std::string, JsonError> read_key();
  // The ':' that follows a member's key (after white space).
  std::expected<void, JsonError> expect_colon();
  // After a member or element: true when ',' announces another, false after the closing
  // bracket (`close`, '}' or ']'), else the refusal.
  std::expected<bool, JsonError> next_member(char close);
  // Both: the key of the next member and its colon.
  std::expected<std::string, JsonError> read_member_key();
  // The reader stands on the first character of a number.
  std::expected<Number, JsonError> read_number();
  // Reads "null", "true" or "false" at the current position (the word given).
  std::expected<void, JsonError> expect_word(std::string_view word);
  // Skips one value of any kind after white space.
  std::expected<void, JsonError> skip_value(int depth = 0);
  // Parses one value after white space into an nlohmann value.
  std::expected<nlohmann::json, JsonError> parse_value(int depth = 0);
  // After the outermost value: only white space may follow.
  std::expected<void, JsonError> expect_end();

  // What the value at the current position (after white space) is, for invalid-type texts;
  // consumes it (so the error position follows the value). A value that is not well formed
  // ("tru", "[1,}") or no value at all gives the syntax error, with its position, instead.
  std::expected<std::string, JsonError> describe_and_skip();

  // Typed reads of a member value (after white space); `expected` names the type wanted.
  std::expected<std::string, JsonError> read_string_value();
  std::expected<std::optional<std::string>, JsonError> read_optional_string_value();
  std::expected<double, JsonError> read_f64_value();
  std::expected<int64_t, JsonError> read_i64_value();
  std::expected<std::optional<int64_t>, JsonError> read_optional_i64_value();

  static constexpr int kMaxDepth = 128;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace tw::records::detail
