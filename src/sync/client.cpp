// Sync client requests and the mapping of their replies to SyncError kinds.
#include "sync/client.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "net/proxy.hpp"
#include "net/service_address.hpp"
#include "platform/host/host_name.hpp"
#include "common/text.hpp"
#include "records/cloud.hpp"
#include "records/json.hpp"

#include <algorithm>

namespace tw::sync {
namespace {

using nlohmann::json;
using records::SyncError;

// Writes a generic JSON value compactly (object keys in ascending byte order).
std::string client_compact(const json& v) { return records::write_value(v); }

SyncError network_error(const net::HttpError& e) { return SyncError::network(e.chain()); }

NoAnswer no_answer_kind(const net::HttpError& e) {
  if (e.is_timeout()) return NoAnswer::TimedOut;
  if (e.is_connect() || e.kind == net::HttpErrorKind::Tls) return NoAnswer::Unreachable;
  return NoAnswer::Broken;
}

// The text of an answer, as an error shows it: at most kMaxReplyTextChars characters.
std::string reply_text(const std::string& body) {
  if (text::char_count(body) <= kMaxReplyTextChars) return body;
  return std::string(text::first_chars(body, kMaxReplyTextChars)) + "…";
}

// Sends one request; a refused service address or a transport failure is `Network`.
// Requests under "/auth/" go through the account client and its smaller answer limit.
SyncResult<net::Response> send(const SyncClient& client, net::Request request, NoAnswer* no_answer = nullptr) {
  if (no_answer) *no_answer = NoAnswer::None;
  if (auto ok = net::check_service_address(request.url); !ok) return std::unexpected(SyncError::network(ok.error()));
  const bool account = request.url.compare(0, client.base_url.size() + 6, client.base_url + "/auth/") == 0;
  auto response = (account ? client.account : client.http).send(request);
  if (!response) {
    if (no_answer) *no_answer = no_answer_kind(response.error());
    return std::unexpected(network_error(response.error()));
  }
  return std::move(*response);
}

net::Request authorized(net::Request r, std::string_view token) {
  r.bearer(token);
  return r;
}

SyncError server_error(const net::Response& r) {
  return SyncError::server(static_cast<uint16_t>(r.status), reply_text(r.body));
}

// The shared classification of a reply to a request made for the signed-in account.
SyncResult<net::Response> classify_authenticated(SyncResult<net::Response> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return std::unexpected(SyncError::auth("Access token expired"));
  if (reply->success()) return std::move(*reply);
  return std::unexpected(server_error(*reply));
}

template <typename T, typename Reader>
SyncResult<T> decode(const net::Response& r, Reader reader) {
  auto v = reader(r.body);
  if (!v) return std::unexpected(SyncError::network("error decoding response body: " + v.error().text));
  return std::move(*v);
}

std::string url(const SyncClient& c, std::string_view path) { return c.base_url + std::string(path); }

// A token goes back to the service in a header line of its own: one holding a line break
// (or any other control character) would end that line and add headers of the sender's
// choosing, so the service's answer is refused whole and nothing of it is stored.
SyncResult<void> usable_tokens(const records::TokenPair& tokens) {
  for (const std::string* token : {&tokens.access_token, &tokens.refresh_token}) {
    const bool control = std::any_of(token->begin(), token->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
    if (control)
      return std::unexpected(SyncError::serialization(
          "the account service sent a token holding a line break or another control character; it was not stored"));
  }
  return {};
}

SyncResult<records::LoginResponse> checked_login(const SyncClient& c, SyncResult<records::LoginResponse> reply) {
  if (!reply) return reply;
  if (auto ok = usable_tokens(reply->tokens); !ok) return std::unexpected(ok.error());
  reply->user = with_own_picture(c.base_url, std::move(reply->user));
  return reply;
}

}  // namespace

records::CloudAccount with_own_picture(std::string_view service_base, records::CloudAccount account) {
  if (account.picture && !net::same_origin(*account.picture, service_base)) {
    log::warn("tallywick_lib::sync", "The account picture lies outside the account service; it is not shown");
    account.picture.reset();
  }
  return account;
}

SyncResult<SyncClient> new_sync_client() {
  // The service's answers are taken as they come: a redirect could carry the tokens and the
  // sign-in body somewhere the address check never saw.
  auto builder = net::choose_http_proxy(std::nullopt);
  builder.timeout(kRequestTimeout).connect_timeout(kConnectTimeout).max_redirects(0);
  auto built = builder.max_body_bytes(kMaxSyncReplyBytes).build();
  if (!built) return std::unexpected(network_error(built.error()));
  auto account = builder.max_body_bytes(kMaxAccountReplyBytes).build();
  if (!account) return std::unexpected(network_error(account.error()));
  return SyncClient{net::sync_api_base(), std::move(*built), std::move(*account)};
}

bool account_service_answers(std::string_view base_url) {
  const std::string address = std::string(base_url) + "/auth/me";
  if (!net::check_service_address(address)) return false;
  auto built = net::choose_http_proxy(std::nullopt)
                   .timeout(kServiceCheckTimeout)
                   .connect_timeout(kServiceCheckConnectTimeout)
                   .max_redirects(0)
                   .max_body_bytes(kMaxAccountReplyBytes)
                   .build();
  if (!built) return false;
  auto reply = built->send(net::Request::get(address));
  if (!reply) return false;
  if (reply->status == 401) return true;
  return reply->status == 200 && records::read_cloud_account(reply->body).has_value();
}

SyncResult<records::CloudAccount> send_authenticated(const SyncClient& client, std::string_view access_token) {
  auto reply = classify_authenticated(send(client, authorized(net::Request::get(url(client, "/auth/me")), access_token)));
  if (!reply) return std::unexpected(reply.error());
  auto account = decode<records::CloudAccount>(*reply, records::read_cloud_account);
  if (!account) return account;
  return with_own_picture(client.base_url, std::move(*account));
}

SyncResult<records::TokenPair> refresh_token_pair(const SyncClient& client, std::string_view refresh_token) {
  auto request = net::Request::post(url(client, "/auth/refresh"));
  request.json_text(client_compact(json{{"refreshToken", refresh_token}}));
  auto reply = send(client, std::move(request));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401 || reply->status == 403) return std::unexpected(SyncError::auth("Refresh token expired"));
  if (!reply->success()) return std::unexpected(server_error(*reply));
  auto tokens = decode<records::TokenPair>(*reply, records::read_token_pair);
  if (!tokens) return tokens;
  if (auto ok = usable_tokens(*tokens); !ok) return std::unexpected(ok.error());
  return tokens;
}

SyncResult<records::LoginResponse> send_login(const SyncClient& client, std::string_view email,
                                              std::string_view password, std::string_view device) {
  auto request = net::Request::post(url(client, "/auth/login"));
  request.json_text(client_compact(json{{"deviceName", device}, {"email", email}, {"password", password}}));
  auto reply = send(client, std::move(request));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401 || reply->status == 403) return std::unexpected(SyncError::auth(reply_text(reply->body)));
  if (!reply->success()) return std::unexpected(server_error(*reply));
  return checked_login(client, decode<records::LoginResponse>(*reply, records::read_login_response));
}

SyncResult<records::LoginResponse> send_register(const SyncClient& client, std::string_view email,
                                                 std::string_view password, std::string_view name,
                                                 std::string_view device) {
  auto request = net::Request::post(url(client, "/auth/register"));
  request.json_text(
      client_compact(json{{"deviceName", device}, {"email", email}, {"name", name}, {"password", password}}));
  auto reply = send(client, std::move(request));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) return std::unexpected(server_error(*reply));
  return checked_login(client, decode<records::LoginResponse>(*reply, records::read_login_response));
}

SyncResult<void> push_meetings(const SyncClient& client, std::string_view access_token,
                               const std::vector<json>& meetings, NoAnswer* no_answer) {
  auto request = authorized(net::Request::post(url(client, "/meetings/sync")), access_token);
  request.json_text(client_compact(json{{"meetings", meetings}}));
  auto reply = classify_authenticated(send(client, std::move(request), no_answer));
  if (!reply) return std::unexpected(reply.error());

  // The service answers how many of the sent meetings it stored; fewer is a failure.
  auto body = json::parse(reply->body, nullptr, false);
  uint64_t synced = 0;
  if (body.is_object()) {
    auto it = body.find("synced");
    if (it != body.end() && it->is_number_unsigned()) synced = it->get<uint64_t>();
    if (it != body.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0)
      synced = static_cast<uint64_t>(it->get<int64_t>());
  }
  if (synced >= meetings.size()) return {};
  std::string errors;
  if (body.is_object()) {
    auto it = body.find("errors");
    if (it != body.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        if (!errors.empty()) errors += "; ";
        errors += e.get<std::string>();
      }
    }
  }
  return std::unexpected(SyncError::server(static_cast<uint16_t>(reply->status),
                                           fmt::format("Server synced {}/{}: {}", synced, meetings.size(), errors)));
}

SyncResult<void> delete_cloud_meeting(const SyncClient& client, std::string_view access_token,
                                      std::string_view meeting_uuid, NoAnswer* no_answer) {
  auto request = authorized(net::Request::get(url(client, "/meetings/" + url::percent_encode(meeting_uuid))),
                            access_token);
  request.method = "DELETE";
  auto reply = send(client, std::move(request), no_answer);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return {};
  auto classified = classify_authenticated(std::move(reply));
  if (!classified) return std::unexpected(classified.error());
  return {};
}

SyncResult<void> push_daily_note(const SyncClient& client, std::string_view access_token, const json& note,
                                 NoAnswer* no_answer) {
  auto request = authorized(net::Request::post(url(client, "/daily-notes")), access_token);
  request.json_text(client_compact(note));
  auto reply = classify_authenticated(send(client, std::move(request), no_answer));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

SyncResult<void> update_cloud_action_item(const SyncClient& client, std::string_view access_token,
                                          std::string_view action_item_uuid, const json& payload,
                                          NoAnswer* no_answer) {
  auto request = authorized(
      net::Request::post(url(client, "/action-items/" + url::percent_encode(action_item_uuid))), access_token);
  request.method = "PATCH";
  request.json_text(client_compact(payload));
  auto reply = classify_authenticated(send(client, std::move(request), no_answer));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

SyncResult<json> get_cloud_changes(const SyncClient& client, std::string_view access_token, std::string_view since) {
  auto request =
      authorized(net::Request::get(url(client, "/sync/changes?since=" + url::percent_encode(since))), access_token);
  auto reply = classify_authenticated(send(client, std::move(request)));
  if (!reply) return std::unexpected(reply.error());
  auto body = json::parse(reply->body, nullptr, false);
  if (body.is_discarded()) return std::unexpected(SyncError::network("error decoding response body: expected value"));
  return body;
}

std::string device_name() {
  auto name = platform::host::computer_name();
  if (!name || !records::is_valid_utf8(*name)) return "Unknown Device";
  return std::move(*name);
}

}  // namespace tw::sync
