// choose_http_proxy: manual address, system proxy with its reachability test, direct.
#include "net/proxy.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "net/service_address.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tw::net
