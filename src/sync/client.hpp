// The HTTP client of the maker's account and sync service and every request the sync
// subsystem sends to it: account check, token refresh, sign-in, registration, the four
// push requests and the pull of changes.
#pragma once

#include "net/http.hpp"
#include "records/cloud.hpp"
#include "records/errors.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tw::sync {

using records::SyncError;
template <typename T>
using SyncResult = std::expected<T, SyncError>;

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The most of an answer the client reads: the account requests' answers (an account, a
// token pair, an error text) are small; the sync's pulled changes may be large. A longer
// answer fails as a network error, and an error text taken from an answer is cut to
// kMaxReplyTextChars, so a service cannot fill the memory or the page with one reply.
inline constexpr std::uint64_t kMaxAccountReplyBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxSyncReplyBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxReplyTextChars = 500;

// The service's base address with its configured HTTP clients; built per operation.
struct SyncClient {
  std::string base_url;
  net::Client http;     // the sync requests, answers up to kMaxSyncReplyBytes
  net::Client account;  // the account requests (/auth/...), answers up to kMaxAccountReplyBytes
};

// The account as the program keeps and shows it: its picture only when it lies on the
// origin of the service at `service_base`, so that the page never loads one from elsewhere.
records::CloudAccount with_own_picture(std::string_view service_base, records::CloudAccount account);

// Proxy decision without a manual address, 30 s request and 10 s connect time-outs, and
// the base address from OSTREVIN_API_BASE (read anew each time) or the built-in default.
SyncResult<SyncClient> new_sync_client();

// Account requests.
SyncResult<records::CloudAccount> send_authenticated(const SyncClient& client, std::string_view access_token);
SyncResult<records::TokenPair> refresh_token_pair(const SyncClient& client, std::string_view refresh_token);
SyncResult<records::LoginResponse> send_login(const SyncClient& client, std::string_view email,
                                              std::string_view password, std::string_view device_name);
SyncResult<records::LoginResponse> send_register(const SyncClient& client, std::string_view email,
                                                 std::string_view password, std::string_view name,
                                                 std::string_view device_name);

// How a request that got no answer failed. Its `Network` error alone does not tell a
// service that cannot be reached from one request that ran out of time; the push treats
// them apart.
enum class NoAnswer : uint8_t {
  None,         // an answer arrived (or the request was never sent)
  Unreachable,  // no connection: name lookup, connect or TLS failed
  TimedOut,     // the request ran out of time
  Broken,       // the connection broke while the request or its answer was under way
};

// Push requests. `no_answer`, when given, says how a `Network` failure came about.
SyncResult<void> push_meetings(const SyncClient& client, std::string_view access_token,
                               const std::vector<nlohmann::json>& meetings, NoAnswer* no_answer = nullptr);
SyncResult<void> delete_cloud_meeting(const SyncClient& client, std::string_view access_token,
                                      std::string_view meeting_uuid, NoAnswer* no_answer = nullptr);
SyncResult<void> push_daily_note(const SyncClient& client, std::string_view access_token,
                                 const nlohmann::json& note, NoAnswer* no_answer = nullptr);
SyncResult<void> update_cloud_action_item(const SyncClient& client, std::string_view access_token,
                                          std::string_view action_item_uuid, const nlohmann::json& payload,
                                          NoAnswer* no_answer = nullptr);

// Every change since `since` (percent-encoded into the query), as one JSON value.
SyncResult<nlohmann::json> get_cloud_changes(const SyncClient& client, std::string_view access_token,
                                             std::string_view since);

// The check at start whether signing in is possible at all: the connection and the whole
// answer within these limits, so that a service that accepts and never answers cannot hold
// up the page.
inline constexpr auto kServiceCheckConnectTimeout = std::chrono::milliseconds(2000);
inline constexpr auto kServiceCheckTimeout = std::chrono::milliseconds(3000);

// True when the account service at `base_url` answers an unauthenticated account check
// ("{base}/auth/me") as the account service does: its 401 refusal, or an account record.
// No connection, no answer in time, a refused address, an answer longer than
// kMaxAccountReplyBytes and any other answer (a 5xx such as a proxy's "bad gateway", a
// 404, a redirect, a 200 with another body) count as not answering: signing in there
// could never succeed.
bool account_service_answers(std::string_view base_url);

// The computer's host name for sign-in, or "Unknown Device".
std::string device_name();

}  // namespace tw::sync
