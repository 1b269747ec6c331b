// Proxy addresses whose password holds reserved characters: recognised as carrying
// credentials, redacted whole in logs, and sent to the proxy as written.
#include "common/base64.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "net/http.hpp"
#include "net/proxy.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

using namespace std::chrono_literals;

// Every reserved character of URLs (general and sub-delimiters), and '%'.
constexpr std::string_view kReserved = ":/?#[]@!$&'()*+,;=%";

TEST(NetProxyCredentials, RedactionFindsTheLastAt) {
  for (char c : kReserved) {
    const std::string password = std::string("pa") + c + "ss";
    EXPECT_EQ(redact_proxy_url("http://u:" + password + "@h.corp:1"), "http://h.corp:1") << c;
    EXPECT_EQ(redact_proxy_url("u:" + password + "@h.corp:1"), "h.corp:1") << c;
  }
  EXPECT_EQ(redact_proxy_url("http://h.corp:1"), "http://h.corp:1");
}

TEST(NetProxyCredentials, ReservedCharactersReachTheProxyAndNeverTheLog) {
  test::FakeHttpServer proxy;
  proxy.handle("GET", "http://tallywick.invalid/ping",
               [](const test::RecordedRequest&) { return test::ScriptedResponse::text(200, "via proxy"); });
  platform::FakeSystemProxySource source;
  ProxyChoiceOptions options;
  options.source = &source;
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  for (char c : kReserved) {
    SCOPED_TRACE(std::string("character ") + c);
    const std::string password = std::string("pa") + c + "ss";
    test::LogCapture logs;
    auto builder = choose_http_proxy("http://u:" + password + "@" + host, options);
    ASSERT_FALSE(builder.proxy_choice().is_direct());
    auto client = builder.timeout(5s).build();
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto resp = client->send(Request::get("http://tallywick.invalid/ping"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"), "Basic " + base64::encode("u:" + password));

    // A refused address is logged without its password too.
    auto refused = choose_http_proxy("http://u:" + password + "@bad host:1", options);
    EXPECT_TRUE(refused.proxy_choice().is_direct());
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Invalid manual proxy URL, using direct"));
    EXPECT_FALSE(logs.any_text_contains(password));
  }
}

TEST(NetProxyCredentials, SystemProxyWithCredentialsIsReachedAtItsHost) {
  test::FakeHttpServer proxy;
  proxy.handle("GET", "http://tallywick.invalid/ping",
               [](const test::RecordedRequest&) { return test::ScriptedResponse::text(200, "via proxy"); });
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  for (char c : kReserved) {
    if (c == ';') continue;  // separates the entries of a list
    SCOPED_TRACE(std::string("character ") + c);
    const std::string password = std::string("pa") + c + "ss";
    // The reachability probe must connect to the host after the credentials, not read
    // "u:pa/ss@127.0.0.1" as a host name and fall back to a direct connection.
    EXPECT_TRUE(proxy_reachable("http://u:" + password + "@" + host));
    EXPECT_TRUE(proxy_reachable("u:" + password + "@" + host));

    platform::FakeSystemProxySource source;
    source.config = platform::UserProxyConfig{false, std::nullopt, "http://u:" + password + "@" + host};
    ProxyChoiceOptions options;
    options.source = &source;
    test::LogCapture logs;
    auto builder = choose_http_proxy(std::nullopt, options);
    ASSERT_FALSE(builder.proxy_choice().is_direct());
    auto client = builder.timeout(5s).build();
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto resp = client->send(Request::get("http://tallywick.invalid/ping"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->body, "via proxy");
    EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"), "Basic " + base64::encode("u:" + password));
    EXPECT_FALSE(logs.any_text_contains(password));
  }
}

TEST(NetProxyCredentials, ResolvedListIsLoggedWithoutPasswords) {
  for (char c : kReserved) {
    if (c == ';') continue;  // separates the entries of a list
    const std::string password = std::string("pa") + c + "ss";
    platform::FakeSystemProxySource source;
    source.config = platform::UserProxyConfig{false, "http://wpad/proxy.pac", std::nullopt};
    source.lookup = std::optional<std::string>("PROXY u:" + password + "@p.corp:3128; http=v:" + password + "@q.corp:1");
    test::LogCapture logs;
    EXPECT_EQ(detect_system_proxy("https://svc/api/health", source), "http://u:" + password + "@p.corp:3128") << c;
    auto line = logs.find(log::Level::Info, "WinHTTP: proxy resolved via PAC/WPAD");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("raw"), "PROXY p.corp:3128; http=q.corp:1") << c;
    EXPECT_FALSE(logs.any_text_contains(password)) << c;
  }
}

}  // namespace
}  // namespace tw::net
