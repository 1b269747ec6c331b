// choose_http_proxy: manual address, system proxy with its reachability test, direct.
#include "net/proxy.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "net/service_address.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace tw::net {
namespace {

using platform::FakeSystemProxySource;
using platform::UserProxyConfig;
using namespace std::chrono_literals;

ProxyChoiceOptions with(FakeSystemProxySource& s) {
  ProxyChoiceOptions o;
  o.source = &s;
  o.reachability_timeout = 500ms;
  return o;
}

TEST(NetProxyChoice, ManualAddressIsUsedWithoutAskingTheSystem) {
  FakeSystemProxySource source;
  source.config = UserProxyConfig{false, "http://wpad/proxy.pac", std::nullopt};
  test::LogCapture logs;
  auto b = choose_http_proxy(std::string("proxy.corp:3128"), with(source));
  EXPECT_EQ(b.proxy_choice().proxy_url, "http://proxy.corp:3128");
  EXPECT_TRUE(logs.contains(log::Level::Info, "HTTP proxy: manual override from Settings"));
  EXPECT_EQ(source.lookups, 0);
}

TEST(NetProxyChoice, UnparsableManualAddressIsDirectWithoutSystemProxy) {
  test::FakeHttpServer live_proxy;
  FakeSystemProxySource source;
  source.config = UserProxyConfig{false, std::nullopt, live_proxy.base_url()};
  test::LogCapture logs;
  auto b = choose_http_proxy(std::string("http://bad host:8080"), with(source));
  EXPECT_TRUE(b.proxy_choice().is_direct());
  auto warn = logs.find(log::Level::Warn, "Invalid manual proxy URL, using direct");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].field("e").has_value());
  EXPECT_EQ(source.lookups, 0);
}

TEST(NetProxyChoice, ManualCredentialsAreNotLogged) {
  FakeSystemProxySource source;
  test::LogCapture logs;
  auto b = choose_http_proxy(std::string("http://bob:hunter2@proxy.corp:3128"), with(source));
  EXPECT_EQ(b.proxy_choice().proxy_url, "http://bob:hunter2@proxy.corp:3128");
  EXPECT_FALSE(logs.any_text_contains("hunter2"));
  auto bad = choose_http_proxy(std::string("http://bob:hunter2@bad host:1"), with(source));
  EXPECT_TRUE(bad.proxy_choice().is_direct());
  EXPECT_FALSE(logs.any_text_contains("hunter2"));
}

TEST(NetProxyChoice, ReachableSystemProxyIsUsedForTheServiceAddress) {
  test::FakeHttpServer proxy;
  FakeSystemProxySource source;
  source.config = UserProxyConfig{false, "http://wpad/proxy.pac", std::nullopt};
  source.lookup = std::optional<std::string>("PROXY 127.0.0.1:" + std::to_string(proxy.port()) + "; DIRECT");
  test::LogCapture logs;
  // An empty manual value counts as absent.
  auto b = choose_http_proxy(std::string(""), with(source));
  EXPECT_EQ(b.proxy_choice().proxy_url, "http://127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(source.last_lookup_url, std::string(kServiceHealthUrl));
  EXPECT_TRUE(logs.contains(log::Level::Info, "HTTP proxy: system (WinHTTP)"));
  EXPECT_EQ(proxy.request_count(), 0u);  // the test connection sends nothing
}

TEST(NetProxyChoice, UnreachableOrMissingSystemProxyIsDirect) {
  FakeSystemProxySource source;
  source.config = UserProxyConfig{false, std::nullopt, "127.0.0.1:" + std::to_string(test::unused_loopback_port())};
  test::LogCapture logs;
  auto b = choose_http_proxy(std::nullopt, with(source));
  EXPECT_TRUE(b.proxy_choice().is_direct());
  EXPECT_TRUE(logs.contains(log::Level::Info, "System proxy not reachable, using direct connection"));

  source.config = UserProxyConfig{false, std::nullopt, "unresolvable.invalid:3128"};
  EXPECT_TRUE(choose_http_proxy(std::nullopt, with(source)).proxy_choice().is_direct());

  source.config = UserProxyConfig{};  // nothing configured
  EXPECT_TRUE(choose_http_proxy(std::nullopt, with(source)).proxy_choice().is_direct());
}

TEST(NetProxyChoice, ReachabilityUsesTheAddressPort) {
  test::FakeHttpServer listener;
  const std::string port = std::to_string(listener.port());
  EXPECT_TRUE(proxy_reachable("http://127.0.0.1:" + port));
  EXPECT_TRUE(proxy_reachable("https://127.0.0.1:" + port));
  EXPECT_TRUE(proxy_reachable("127.0.0.1:" + port));
  EXPECT_FALSE(proxy_reachable("http://127.0.0.1:" + std::to_string(test::unused_loopback_port())));
}

TEST(NetProxyChoice, ChosenProxyCarriesTheClientsRequests) {
  test::FakeHttpServer proxy;
  proxy.handle("GET", "http://svc.invalid/api/health", [](const test::RecordedRequest&) {
    return test::ScriptedResponse::json(200, "{}");
  });
  FakeSystemProxySource source;
  auto client = choose_http_proxy(proxy.base_url(), with(source)).timeout(5s).build();
  ASSERT_TRUE(client.has_value());
  auto resp = client->send(Request::get("http://svc.invalid/api/health"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(proxy.request_count(), 1u);
}

// The proxy variables of the process, set for one test and put back after it.
class ProxyEnvironment {
 public:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy"};
  ProxyEnvironment() {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
  }
  ~ProxyEnvironment() {
    for (const char* n : kNames) {
      if (auto it = saved_.find(n); it != saved_.end()) ::setenv(n, it->second.c_str(), 1);
      else ::unsetenv(n);
    }
  }
  void set(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : values) ::setenv(n, v, 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(NetProxyChoice, TheEnvironmentIsTheSystemProxyWhereTheDesktopNamesNone) {
  ProxyEnvironment env;
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    std::optional<std::string> proxy;
  };
  const std::string url = "https://api.svc.example/api/health";
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://a:1"}}, "http://a:1"},
      {{{"https_proxy", "b:2"}}, "b:2"},
      {{{"ALL_PROXY", "socks5://c:3"}}, "socks5://c:3"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "b:2"}, {"ALL_PROXY", "c:3"}}, "http://a:1"},
      {{{"HTTPS_PROXY", ""}, {"ALL_PROXY", "c:3"}}, "c:3"},
      {{{"HTTPS_PROXY", "a:1"}, {"NO_PROXY", "localhost, .svc.example"}}, std::nullopt},
      {{{"HTTPS_PROXY", "a:1"}, {"no_proxy", "api.svc.example:443"}}, std::nullopt},
      {{{"HTTPS_PROXY", "a:1"}, {"NO_PROXY", "*"}}, std::nullopt},
      {{{"HTTPS_PROXY", "a:1"}, {"NO_PROXY", "example.org,vc.example"}}, "a:1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    env.set(c.vars);
    EXPECT_EQ(platform::environment_proxy(url), c.proxy) << (c.proxy ? *c.proxy : "direct");
  }

  // The desktop's source asks the environment when its settings name no proxy, and a client
  // built without a manual address then goes through the listener the variable names.
  test::FakeHttpServer proxy;
  proxy.handle("GET", "http://svc.invalid/api/health", [](const test::RecordedRequest&) {
    return test::ScriptedResponse::json(200, "{}");
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  env.set({{"https_proxy", address.c_str()}});
  auto desktop = platform::make_gnome_proxy_source(nullptr);
  EXPECT_EQ(detect_system_proxy(url, *desktop), address);
  ProxyChoiceOptions options;
  options.source = desktop.get();
  test::LogCapture logs;
  auto client = choose_http_proxy(std::nullopt, options).timeout(5s).build();
  ASSERT_TRUE(client.has_value());
  auto resp = client->send(Request::get("http://svc.invalid/api/health"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "HTTP proxy: system (WinHTTP)"));

  // The reachability rule holds for it as for any system proxy.
  FakeSystemProxySource source;
  source.config = UserProxyConfig{};
  source.environment = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  EXPECT_TRUE(choose_http_proxy(std::nullopt, with(source)).proxy_choice().is_direct());
  EXPECT_TRUE(logs.contains(log::Level::Info, "System proxy not reachable, using direct connection"));
}

}  // namespace
}  // namespace tw::net
