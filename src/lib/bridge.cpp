// Bridge: the loopback HTTP server between the page and the back end.
#include "lib/bridge.hpp"

#include "common/log.hpp"
#include "lib/application.hpp"
#include "lib/assets.hpp"
#include "lib/plugins.hpp"
#include "records/json.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <future>
#include <thread>

namespace tw::lib {

namespace {

constexpr const char* kTarget = "tallywick_lib::bridge";

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// The raw request target without its query ("/assets/a%2Db.js").
std::string target_path(const httplib::Request& req) {
  std::string t = req.target.empty() ? req.path : req.target;
  auto q = t.find('?');
  return q == std::string::npos ? t : t.substr(0, q);
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

std::string make_bridge_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

struct Bridge::Impl {
  Application& app;
  CommandRouter& router;
  BridgeOptions options;
  std::string token = make_bridge_token();
  httplib::Server server;
  std::thread thread;
  int port = 0;

  Impl(Application& a, CommandRouter& r, BridgeOptions o) : app(a), router(r), options(std::move(o)) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string o = req.get_header_value("Origin");
    return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
  }

  bool token_presented(const httplib::Request& req) const {
    if (req.has_header(kTokenHeader) && equal_constant_time(req.get_header_value(kTokenHeader), token)) return true;
    for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
      auto v = cookie_value(it->second, kTokenCookie);
      if (v && equal_constant_time(*v, token)) return true;
    }
    return false;
  }

  // Access rules run before any route. A page load carrying ?token= moves the token into
  // a cookie and redirects to the same path without it.
  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req)) {
      log::warn(kTarget, "bridge: refused a request with a foreign Host", {{"path", target_path(req)}});
      refuse(res, 403, "Forbidden: foreign host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin_allowed(req)) {
      log::warn(kTarget, "bridge: refused a request with a foreign Origin", {{"path", target_path(req)}});
      refuse(res, 403, "Forbidden: foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (token_presented(req)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.method == "GET" && req.has_param("token") && equal_constant_time(req.get_param_value("token"), token)) {
      res.status = 302;
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token));
      res.set_header("Location", target_path(req));
      res.set_header("Cache-Control", "no-store");
      return httplib::Server::HandlerResponse::Handled;
    }
    log::warn(kTarget, "bridge: refused a request without the access token", {{"path", target_path(req)}});
    refuse(res, 401, "Unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    auto answer = app.config().assets.get(target_path(req));
    if (!answer) {
      refuse(res, 404, "Not found");
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(answer->body), answer->content_type.c_str());
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    nlohmann::json args = nlohmann::json::object();
    if (!req.body.empty()) {
      auto parsed = records::parse_json(req.body);
      if (!parsed || !parsed->is_object()) {
        refuse(res, 400, fmt::format("invalid args for command `{}`: {}", name,
                                     parsed ? std::string("expected a JSON object") : parsed.error().text));
        return;
      }
      args = std::move(*parsed);
    }
    log::debug(kTarget, "bridge: call", {{"command", name}});
    auto answer = [&](std::expected<std::string, std::string> reply) {
      if (reply) {
        res.status = 200;
        res.set_content(std::move(*reply), "application/json");
      } else {
        refuse(res, 400, reply.error());
      }
    };

    if (auto call = parse_plugin_call(name)) {
      answer(call_plugin(app, *call, args, Application::kMainWindow));
      return;
    }
    // Commands are served once the start-up hook has handed over the state.
    if (!app.wait_for_state(options.state_timeout)) {
      refuse(res, 503, "The application is still starting");
      return;
    }
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    CommandMessage message{name, std::move(args), Application::kMainWindow,
                           [promise](CommandReply r) { promise->set_value(std::move(r)); }};
    if (!router.invoke_handler(std::move(message))) {
      answer(std::unexpected(command_not_found_text(name)));
      return;
    }
    answer(future.get());
  }

  void serve_events(const httplib::Request&, httplib::Response& res) {
    auto sub = app.events().subscribe();
    auto keepalive = options.keepalive;
    EventHub* hub = &app.events();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, keepalive, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (sub->closed) return false;
          auto frame = EventHub::next_frame(*sub, keepalive);
          std::string out = frame ? std::move(*frame) : std::string(": keep-alive\n\n");
          if (sub->closed && !frame) return false;
          return sink.write(out.data(), out.size());
        },
        [hub, sub](bool) { hub->unsubscribe(sub); });
  }
};

Bridge::Bridge(Application& app, CommandRouter& router, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, router, std::move(options))) {}

Bridge::~Bridge() { stop(); }

std::expected<void, std::string> Bridge::start() {
  Impl& d = *impl_;
  // Enough threads for a few event streams besides concurrent commands.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  d.server.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) { return d.gate(req, res); });
  d.server.Post(R"(/ipc/(.+))", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_ipc(req, res); });
  d.server.Get("/events", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_events(req, res); });
  d.server.Get(R"(/.*)", [&d](const httplib::Request& req, httplib::Response& res) { d.serve_asset(req, res); });
  d.server.set_keep_alive_max_count(1000);

  int port = d.options.port > 0 ? (d.server.bind_to_port(d.options.bind_address, d.options.port) ? d.options.port : -1)
                                : d.server.bind_to_any_port(d.options.bind_address);
  if (port <= 0) return std::unexpected(fmt::format("cannot listen on {}", d.options.bind_address));
  d.port = port;
  d.thread = std::thread([&d] { d.server.listen_after_bind(); });
  // stop() only reaches a server that already runs its accept loop.
  for (int i = 0; i < 2000 && !d.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log::info(kTarget, "bridge: listening", {{"address", d.origin()}});
  return {};
}

void Bridge::stop() {
  if (!impl_) return;
  impl_->app.events().close_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Bridge::port() const { return impl_->port; }
std::string Bridge::origin() const { return impl_->origin(); }
std::string Bridge::page_url() const { return fmt::format("{}/?token={}", impl_->origin(), impl_->token); }
const std::string& Bridge::token() const { return impl_->token; }

}  // namespace tw::lib
