// The account records: the account writer and the readers of the service's replies.
#include "records/cloud.hpp"

#include "records/detail/text_reader.hpp"

#include <array>
#include <functional>

namespace tw::records {

void write_json(JsonWriter& w, const CloudAccount& v) {
  w.begin_object();
  write_member(w, "uuid", v.uuid);
  write_member(w, "email", v.email);
  write_member(w, "name", v.name);
  write_member(w, "picture", v.picture);
  w.end_object();
}

std::string serialize_cloud_account(const CloudAccount& v) { return to_json_string(v); }
std::string cloud_account_response(const CloudAccount& v) { return serialize_cloud_account(v); }

namespace {

using detail::TextReader;
using MemberReader = std::function<std::expected<void, JsonError>(std::size_t field, TextReader& r)>;

// Reads one object whose known keys are `keys` (all but the optional ones required):
// unknown keys skipped, a known key twice refused, the first missing required key refused.
std::expected<void, JsonError> read_record(TextReader& r, std::string_view record_name,
                                           std::span<const std::string_view> keys,
                                           std::span<const bool> required, const MemberReader& on_member) {
  int c = r.peek_nonws();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c != '{') {
    auto d = r.describe_and_skip();
    if (!d) return std::unexpected(d.error());
    return std::unexpected(r.error(json_errors::invalid_type(*d, record_name).text));
  }
  r.advance();
  std::vector<bool> seen(keys.size(), false);
  if (r.peek_nonws() == '}') {
    r.advance();
  } else {
    for (;;) {
      auto key = r.read_member_key();
      if (!key) return std::unexpected(key.error());
      std::size_t field = keys.size();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (*key == keys[i]) field = i;
      }
      if (field == keys.size()) {
        auto skipped = r.skip_value(1);
        if (!skipped) return skipped;
      } else {
        if (seen[field]) return std::unexpected(r.error(json_errors::duplicate_field(keys[field]).text));
        seen[field] = true;
        auto got = on_member(field, r);
        if (!got) return got;
      }
      auto more = r.next_member('}');
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (required[i] && !seen[i]) return std::unexpected(r.error(json_errors::missing_field(keys[i]).text));
  }
  return {};
}

constexpr std::array<std::string_view, 4> kAccountKeys = {"uuid", "email", "name", "picture"};
constexpr std::array<bool, 4> kAccountRequired = {true, true, true, false};
constexpr std::array<std::string_view, 2> kTokenKeys = {"accessToken", "refreshToken"};
constexpr std::array<bool, 2> kTokenRequired = {true, true};
constexpr std::array<std::string_view, 2> kLoginKeys = {"tokens", "user"};
constexpr std::array<bool, 2> kLoginRequired = {true, true};

std::expected<void, JsonError> read_account_in(TextReader& r, CloudAccount& a) {
  return read_record(r, "struct CloudAccount", kAccountKeys, kAccountRequired,
                     [&](std::size_t field, TextReader& rr) -> std::expected<void, JsonError> {
                       if (field == 3) {
                         auto v = rr.read_optional_string_value();
                         if (!v) return std::unexpected(v.error());
                         a.picture = std::move(*v);
                         return {};
                       }
                       auto v = rr.read_string_value();
                       if (!v) return std::unexpected(v.error());
                       (field == 0 ? a.uuid : field == 1 ? a.email : a.name) = std::move(*v);
                       return {};
                     });
}

std::expected<void, JsonError> read_tokens_in(TextReader& r, TokenPair& t) {
  return read_record(r, "struct TokenPair", kTokenKeys, kTokenRequired,
                     [&](std::size_t field, TextReader& rr) -> std::expected<void, JsonError> {
                       auto v = rr.read_string_value();
                       if (!v) return std::unexpected(v.error());
                       (field == 0 ? t.access_token : t.refresh_token) = std::move(*v);
                       return {};
                     });
}

template <typename T>
std::expected<T, JsonError> read_whole(std::string_view json,
                                       std::expected<void, JsonError> (*read_in)(TextReader&, T&)) {
  TextReader r(json);
  T out;
  auto got = read_in(r, out);
  if (!got) return std::unexpected(got.error());
  auto end = r.expect_end();
  if (!end) return std::unexpected(end.error());
  return out;
}

std::expected<void, JsonError> read_login_in(TextReader& r, LoginResponse& l) {
  return read_record(r, "struct LoginResponse", kLoginKeys, kLoginRequired,
                     [&](std::size_t field, TextReader& rr) -> std::expected<void, JsonError> {
                       return field == 0 ? read_tokens_in(rr, l.tokens) : read_account_in(rr, l.user);
                     });
}

}  // namespace

std::expected<CloudAccount, JsonError> read_cloud_account(std::string_view json) {
  return read_whole<CloudAccount>(json, read_account_in);
}

std::expected<TokenPair, JsonError> read_token_pair(std::string_view json) {
  return read_whole<TokenPair>(json, read_tokens_in);
}

std::expected<LoginResponse, JsonError> read_login_response(std::string_view json) {
  return read_whole<LoginResponse>(json, read_login_in);
}

template <>
std::expected<CloudAccount, JsonError> from_json<CloudAccount>(std::string_view text) {
  return read_cloud_account(text);
}

template <>
std::expected<TokenPair, JsonError> from_json<TokenPair>(std::string_view text) {
  return read_token_pair(text);
}

template <>
std::expected<LoginResponse, JsonError> from_json<LoginResponse>(std::string_view text) {
  return read_login_response(text);
}

}  // namespace tw::records
