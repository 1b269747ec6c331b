#include "fakes/service/fake_service.hpp"

namespace tw::test {
namespace {

using nlohmann::json;

ScriptedResponse reply(int status, const json& body) { return ScriptedResponse::json(status, body.dump()); }
ScriptedResponse unauthorized() { return ScriptedResponse::text(401, "Unauthorized"); }

json body_of(const RecordedRequest& r) { return json::parse(r.body, nullptr, false); }

}  // namespace

FakeService::FakeService() {
  route("POST", "/api/auth/login", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mu_);
    if (!b.is_object() || !b.contains("email") || !b["email"].is_string()) return ScriptedResponse::text(400, "bad");
    auto it = accounts_.find(b["email"].get<std::string>());
    if (it == accounts_.end() || b.value("password", "") != it->second.password)
      return ScriptedResponse::text(401, "Invalid email or password");
    return login_reply(it->second);
  });
  route("POST", "/api/auth/register", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mu_);
    if (!b.is_object() || !b.contains("email") || !b["email"].is_string()) return ScriptedResponse::text(400, "bad");
    std::string email = b["email"].get<std::string>();
    if (accounts_.contains(email)) return ScriptedResponse::text(409, "Email already registered");
    Account a{"acct-" + std::to_string(accounts_.size() + 1), email, b.value("name", ""), b.value("password", "")};
    accounts_[email] = a;
    return login_reply(a);
  });
  route("GET", "/api/auth/me", [this](const RecordedRequest& r) {
    auto email = bearer_email(r);
    std::lock_guard lock(mu_);
    if (!email) return unauthorized();
    const Account& a = accounts_.at(*email);
    return reply(200, json{{"uuid", a.uuid}, {"email", a.email}, {"name", a.name}, {"picture", nullptr}});
  });
  route("POST", "/api/auth/refresh", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mu_);
    ++refreshes_;
    std::string token = b.is_object() ? b.value("refreshToken", "") : "";
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) return ScriptedResponse::text(401, "invalid refresh token");
    // Refresh tokens rotate: the old one is spent.
    std::string email = it->second;
    refresh_tokens_.erase(it);
    std::string access = "access-" + std::to_string(next_token_);
    std::string refresh = "refresh-" + std::to_string(next_token_++);
    access_tokens_[access] = email;
    refresh_tokens_[refresh] = email;
    return reply(200, json{{"accessToken", access}, {"refreshToken", refresh}});
  });
  route("POST", "/api/meetings/sync", [this](const RecordedRequest& r) {
    if (!bearer_email(r)) return unauthorized();
    json b = body_of(r);
    std::lock_guard lock(mu_);
    size_t n = 0;
    if (b.is_object() && b["meetings"].is_array())
      for (const auto& m : b["meetings"]) meetings_.push_back(m), ++n;
    return reply(200, json{{"synced", n}, {"errors", json::array()}});
  });
  route("POST", "/api/daily-notes", [this](const RecordedRequest& r) {
    if (!bearer_email(r)) return unauthorized();
    std::lock_guard lock(mu_);
    notes_.push_back(body_of(r));
    return reply(200, json::object());
  });
  route("GET", "/api/sync/changes", [this](const RecordedRequest& r) {
    if (!bearer_email(r)) return unauthorized();
    std::lock_guard lock(mu_);
    return reply(200, changes_);
  });
  route("POST", "/api/telemetry", [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.header("x-ostrevin-app-token").value_or("") != app_token_) return unauthorized();
    telemetry_.push_back(body_of(r));
    return reply(200, json{{"accepted", true}});
  });
}

void FakeService::route(const std::string& method, const std::string& path, Handler handler) {
  {
    std::lock_guard lock(mu_);
    routed_.insert(method + " " + path);
  }
  http_.handle(method, path, [this, key = method + " " + path, handler](const RecordedRequest& r) {
    {
      std::lock_guard lock(mu_);
      auto it = scripted_.find(key);
      if (it != scripted_.end() && !it->second.empty()) {
        ScriptedResponse s = it->second.front();
        it->second.pop_front();
        return s;
      }
    }
    return handler(r);
  });
}

void FakeService::script(const std::string& method, const std::string& path, std::vector<ScriptedResponse> answers) {
  {
    std::lock_guard lock(mu_);
    for (auto& a : answers) scripted_[method + " " + path].push_back(std::move(a));
  }
  // A route without a behaviour of its own still answers its script.
  bool routed;
  {
    std::lock_guard lock(mu_);
    routed = routed_.contains(method + " " + path);
  }
  if (!routed) route(method, path, [](const RecordedRequest&) { return ScriptedResponse::text(404, "not found"); });
}

FakeService::Account FakeService::add_account(const std::string& email, const std::string& password,
                                              const std::string& name) {
  std::lock_guard lock(mu_);
  Account a{"acct-" + std::to_string(accounts_.size() + 1), email, name, password};
  accounts_[email] = a;
  return a;
}

std::pair<std::string, std::string> FakeService::issue_tokens(const std::string& email) {
  std::lock_guard lock(mu_);
  std::string access = "access-" + std::to_string(next_token_);
  std::string refresh = "refresh-" + std::to_string(next_token_++);
  access_tokens_[access] = email;
  refresh_tokens_[refresh] = email;
  return {access, refresh};
}

void FakeService::revoke_access_token(const std::string& token) {
  std::lock_guard lock(mu_);
  access_tokens_.erase(token);
}

ScriptedResponse FakeService::login_reply(const Account& a) {
  std::string access = "access-" + std::to_string(next_token_);
  std::string refresh = "refresh-" + std::to_string(next_token_++);
  access_tokens_[access] = a.email;
  refresh_tokens_[refresh] = a.email;
  return reply(200, json{{"tokens", {{"accessToken", access}, {"refreshToken", refresh}}},
                         {"user", {{"uuid", a.uuid}, {"email", a.email}, {"name", a.name}, {"picture", nullptr}}}});
}

std::optional<std::string> FakeService::bearer_email(const RecordedRequest& r) const {
  auto h = r.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = access_tokens_.find(h->substr(7));
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

void FakeService::allow_action_item(const std::string& uuid) {
  route("PATCH", "/api/action-items/" + uuid, [this, uuid](const RecordedRequest& r) {
    if (!bearer_email(r)) return unauthorized();
    std::lock_guard lock(mu_);
    item_updates_.emplace_back(uuid, body_of(r));
    return reply(200, json::object());
  });
}

void FakeService::allow_meeting_delete(const std::string& uuid) {
  route("DELETE", "/api/meetings/" + uuid, [this, uuid](const RecordedRequest& r) {
    if (!bearer_email(r)) return unauthorized();
    std::lock_guard lock(mu_);
    deleted_.push_back(uuid);
    return reply(200, json::object());
  });
}

void FakeService::set_changes(json reply) {
  std::lock_guard lock(mu_);
  changes_ = std::move(reply);
}

void FakeService::set_app_token(std::string token) {
  std::lock_guard lock(mu_);
  app_token_ = std::move(token);
}

std::vector<json> FakeService::pushed_meetings() const {
  std::lock_guard lock(mu_);
  return meetings_;
}
std::vector<std::string> FakeService::deleted_meetings() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
std::vector<json> FakeService::daily_notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}
std::vector<std::pair<std::string, json>> FakeService::action_item_updates() const {
  std::lock_guard lock(mu_);
  return item_updates_;
}
std::vector<json> FakeService::telemetry_batches() const {
  std::lock_guard lock(mu_);
  return telemetry_;
}
int FakeService::refresh_count() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

}  // namespace tw::test
