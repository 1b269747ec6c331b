// A loopback stand-in for the maker's account, sync and telemetry service: accounts with
// rotating token pairs, meeting push and delete, daily notes, action-item updates, the
// changes feed and telemetry batches. Every request is recorded, and any route can be
// scripted to answer differently for its next requests.
#pragma once

#include "fakes/http/fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tw::test {

class FakeService {
 public:
  FakeService();

  // Value for OSTREVIN_API_BASE ("http://127.0.0.1:<port>/api").
  std::string api_base() const { return http_.base_url() + "/api"; }
  // Value for OSTREVIN_PROXY_BASE ("http://127.0.0.1:<port>").
  std::string proxy_base() const { return http_.base_url(); }
  FakeHttpServer& http() { return http_; }

  struct Account {
    std::string uuid, email, name, password;
  };
  // Registers an account; returns it.
  Account add_account(const std::string& email, const std::string& password, const std::string& name = "Test User");
  // Issues a fresh, valid token pair for the account (as a sign-in would).
  std::pair<std::string, std::string> issue_tokens(const std::string& email);
  void revoke_access_token(const std::string& token);

  // The next answers of one route ("POST", "/api/auth/refresh"), before the default
  // behaviour applies again. Each scripted answer is used once.
  void script(const std::string& method, const std::string& path, std::vector<ScriptedResponse> answers);

  // Lets PATCH /api/action-items/<uuid> and DELETE /api/meetings/<uuid> reach the service.
  void allow_action_item(const std::string& uuid);
  void allow_meeting_delete(const std::string& uuid);

  // The reply of GET /api/sync/changes.
  void set_changes(nlohmann::json reply);
  // The application token the telemetry endpoint expects.
  void set_app_token(std::string token);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view path) const { return http_.requests_to(path); }

  // What the service received.
  std::vector<nlohmann::json> pushed_meetings() const;
  std::vector<std::string> deleted_meetings() const;
  std::vector<nlohmann::json> daily_notes() const;
  std::vector<std::pair<std::string, nlohmann::json>> action_item_updates() const;
  std::vector<nlohmann::json> telemetry_batches() const;
  int refresh_count() const;

 private:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  void route(const std::string& method, const std::string& path, Handler handler);
  std::optional<std::string> bearer_email(const RecordedRequest& r) const;
  ScriptedResponse login_reply(const Account& a);

  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<ScriptedResponse>> scripted_;
  std::set<std::string> routed_;
  std::map<std::string, Account> accounts_;               // by email
  std::map<std::string, std::string> access_tokens_;      // token -> email
  std::map<std::string, std::string> refresh_tokens_;     // token -> email
  int next_token_ = 1;
  int refreshes_ = 0;
  nlohmann::json changes_ = nlohmann::json::object();
  std::string app_token_;
  std::vector<nlohmann::json> meetings_;
  std::vector<std::string> deleted_;
  std::vector<nlohmann::json> notes_;
  std::vector<std::pair<std::string, nlohmann::json>> item_updates_;
  std::vector<nlohmann::json> telemetry_;
};

}  // namespace tw::test
