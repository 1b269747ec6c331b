// The account records of the maker's account and sync service: who is signed in, the
// session's tokens, and the sign-in reply that carries both.
#pragma once

#include "records/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw::records {

struct CloudAccount {
  std::string uuid;
  std::string email;
  std::string name;
  std::optional<std::string> picture;

  bool operator==(const CloudAccount&) const = default;
};

// Both tokens are secrets: no writer exists for this record and it must never be logged.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;

  bool operator==(const TokenPair&) const = default;
};

struct LoginResponse {
  TokenPair tokens;
  CloudAccount user;

  bool operator==(const LoginResponse&) const = default;
};

// {"uuid":…,"email":…,"name":…,"picture":… or null}, compact.
std::string serialize_cloud_account(const CloudAccount& v);
// The body of the link-account and register-account answers.
std::string cloud_account_response(const CloudAccount& v);
void write_json(JsonWriter& w, const CloudAccount& v);

// Readers from JSON text: unknown keys skipped, a known key met twice is "duplicate field
// `{}`", a missing required key "missing field `{}`"; only white space may follow.
std::expected<CloudAccount, JsonError> read_cloud_account(std::string_view json);
std::expected<TokenPair, JsonError> read_token_pair(std::string_view json);
std::expected<LoginResponse, JsonError> read_login_response(std::string_view json);

template <>
std::expected<CloudAccount, JsonError> from_json<CloudAccount>(std::string_view text);
template <>
std::expected<TokenPair, JsonError> from_json<TokenPair>(std::string_view text);
template <>
std::expected<LoginResponse, JsonError> from_json<LoginResponse>(std::string_view text);

}  // namespace tw::records
