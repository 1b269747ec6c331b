// The proxy parsers, the auto-configuration scan, the start-up proxy environment and the
// system proxy lookup, driven by a scripted proxy source.
#include "net/proxy.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::net {
namespace {

using platform::FakeSystemProxySource;
using platform::InternetSettings;
using platform::UserProxyConfig;

struct Case {
  const char* in;
  const char* out;
};

TEST(NetProxyParse, ProxyServerValues) {
  const Case cases[] = {
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"https://proxy.corp:8443", "https://proxy.corp:8443"},
      {" proxy.corp:8080", "http:// proxy.corp:8080"},  // no '=': whole text, untrimmed
      {"http=a.corp:1;https=b.corp:2", "http://a.corp:1"},
      {"https=b.corp:2;http=a.corp:1", "http://b.corp:2"},
      {"https=;http=a.corp:1", "http://a.corp:1"},
      {"ftp=f.corp:21;socks=s.corp:1080", "http://ftp=f.corp:21;socks=s.corp:1080"},
      {" http = x ; http=  a.corp:1 ", "http://a.corp:1"},
      {"http=https://a.corp:1", "https://a.corp:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_server(c.in), c.out) << c.in;
}

TEST(NetProxyParse, WinHttpListsPreferHttps) {
  const Case cases[] = {
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"http=a.corp:1;https=b.corp:2", "http://b.corp:2"},
      {"https=;http=a.corp:1", "http://a.corp:1"},
      {"http://x.corp:3128/?a=b", "http://x.corp:3128/?a=b"},  // has '=', but a URL: whole
      {"ftp=f.corp:21", "http://ftp=f.corp:21"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_winhttp_proxy(c.in), c.out) << c.in;
}

TEST(NetProxyParse, PacScanTakesLastProxyReturn) {
  EXPECT_EQ(scan_pac_for_proxy("function FindProxyForURL(u, h) {\n  return \"PROXY pac.corp:3128\";\n}\n"),
            "http://pac.corp:3128");
  EXPECT_EQ(scan_pac_for_proxy("return 'PROXY one:1';\r\nreturn \"PROXY two:2\";\r\n"), "http://two:2");
  EXPECT_EQ(scan_pac_for_proxy("function F(u,h){ return \"DIRECT\"; }\nreturn \"DIRECT\";"), std::nullopt);
  EXPECT_EQ(scan_pac_for_proxy("return \"PROXY \";\nreturn \"proxy low:1\";\nif (x) return \"PROXY a:1\";"),
            std::nullopt);  // empty entry, lower case, not at line start
  EXPECT_EQ(scan_pac_for_proxy("  return   \"PROXY spaced:9 ;;\";  "), "http://spaced:9");
  // A fallback list keeps only its first entry, never "host; DIRECT" as one address.
  EXPECT_EQ(scan_pac_for_proxy("return \"PROXY first:1; DIRECT\";"), "http://first:1");
}

TEST(NetProxyParse, FirstUsableEntryOfAList) {
  EXPECT_EQ(first_proxy_entry("PROXY p.corp:3128; DIRECT"), "p.corp:3128");
  EXPECT_EQ(first_proxy_entry(" ; direct ; proxy q.corp:1"), "q.corp:1");
  EXPECT_EQ(first_proxy_entry("DIRECT"), std::nullopt);
  EXPECT_EQ(first_proxy_entry("direct"), std::nullopt);
  EXPECT_EQ(first_proxy_entry("DiReCt;;"), std::nullopt);
  EXPECT_EQ(first_proxy_entry("PROXY ;PROXY r:2"), "r:2");
}

class ProxyEnvTest : public ::testing::Test {
 protected:
  // The four variables start unset and are put back as they were after each case, whatever
  // the case and the derivation set.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env_.unset(v);
  }
  test::ScopedEnv env_;
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  FakeSystemProxySource source;
};

TEST_F(ProxyEnvTest, FixedProxySetsBothVariables) {
  source.settings = InternetSettings{1u, "http=a.corp:1;https=b.corp:2", std::nullopt};
  test::LogCapture logs;
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), "http://a.corp:1");
  EXPECT_EQ(env("HTTP_PROXY"), "http://a.corp:1");
  EXPECT_EQ(env("https_proxy"), std::nullopt);
  EXPECT_EQ(env("http_proxy"), std::nullopt);
  auto line = logs.find(log::Level::Info, "Detected Windows system proxy, setting HTTPS_PROXY");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("proxy_url"), "http://a.corp:1");
}

TEST_F(ProxyEnvTest, ExistingVariablesAreKept) {
  source.settings = InternetSettings{1u, "a.corp:1", std::nullopt};
  ::setenv("HTTPS_PROXY", "", 1);  // empty counts as set
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), "");
  EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);

  ::unsetenv("HTTPS_PROXY");
  ::setenv("http_proxy", "http://mine:1", 1);
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), "http://a.corp:1");
  EXPECT_EQ(env("HTTP_PROXY"), std::nullopt);
  EXPECT_EQ(env("http_proxy"), "http://mine:1");
}

TEST_F(ProxyEnvTest, InvalidUtf8VariableCountsAsUnset) {
  source.settings = InternetSettings{1u, "a.corp:1", std::nullopt};
  ::setenv("https_proxy", "\xff\xfe", 1);
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), "http://a.corp:1");
}

TEST_F(ProxyEnvTest, DisabledOrEmptyFixedProxyFallsThroughToPac) {
  test::FakeHttpServer pac;
  pac.on("GET", "/proxy.pac", test::ScriptedResponse::text(200, "function F(){\n return \"PROXY pac.corp:3128\";\n}\n"));
  for (auto settings : {InternetSettings{0u, "a.corp:1", pac.url("/proxy.pac")},
                        InternetSettings{1u, "", pac.url("/proxy.pac")},
                        InternetSettings{std::nullopt, "a.corp:1", pac.url("/proxy.pac")}}) {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("HTTP_PROXY");
    source.settings = settings;
    derive_proxy_environment(source);
    EXPECT_EQ(env("HTTPS_PROXY"), "http://pac.corp:3128");
  }
  EXPECT_EQ(pac.request_count(), 3u);
}

TEST_F(ProxyEnvTest, PacFailuresSetNothing) {
  test::FakeHttpServer pac;
  pac.on("GET", "/direct.pac", test::ScriptedResponse::text(200, "return \"DIRECT\";"));
  pac.on("GET", "/missing.pac", test::ScriptedResponse::text(404, "return \"PROXY a:1\";"));
  auto slow = test::ScriptedResponse::text(200, "return \"PROXY a:1\";");
  pac.on("GET", "/binary.pac", test::ScriptedResponse::text(200, "return \"PROXY \xff:1\";"));
  for (auto path : {"/direct.pac", "/missing.pac", "/binary.pac"}) {
    source.settings = InternetSettings{0u, std::nullopt, pac.url(path)};
    derive_proxy_environment(source);
    EXPECT_EQ(env("HTTPS_PROXY"), std::nullopt) << path;
  }
  source.settings = InternetSettings{0u, std::nullopt, "http://127.0.0.1:" + std::to_string(test::unused_loopback_port())};
  derive_proxy_environment(source);
  source.settings = std::nullopt;  // settings cannot be opened
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), std::nullopt);
}

TEST_F(ProxyEnvTest, CredentialsNeverReachTheLog) {
  source.settings = InternetSettings{1u, "http://alice:s3cret@a.corp:1", std::nullopt};
  test::LogCapture logs;
  derive_proxy_environment(source);
  EXPECT_EQ(env("HTTPS_PROXY"), "http://alice:s3cret@a.corp:1");
  EXPECT_FALSE(logs.any_text_contains("s3cret"));
  EXPECT_FALSE(logs.any_text_contains("alice"));
  EXPECT_TRUE(logs.any_text_contains("http://a.corp:1"));
}

TEST(NetSystemProxy, ManualConfiguration) {
  FakeSystemProxySource source;
  test::LogCapture logs;
  source.config = UserProxyConfig{false, std::nullopt, "http=a.corp:1;https=b.corp:2"};
  EXPECT_EQ(detect_system_proxy("https://x/api/health", source), "http://b.corp:2");
  EXPECT_TRUE(logs.contains(log::Level::Info, "WinHTTP: manual proxy configured"));
  // A manual list with no usable entry is a direct connection.
  source.config = UserProxyConfig{false, std::nullopt, "DIRECT"};
  EXPECT_EQ(detect_system_proxy("https://x/api/health", source), std::nullopt);
  source.config = UserProxyConfig{false, std::nullopt, ""};
  EXPECT_EQ(detect_system_proxy("https://x/api/health", source), std::nullopt);
  EXPECT_EQ(source.lookups, 0);
}

TEST(NetSystemProxy, AutomaticLookupLists) {
  struct LookupCase {
    std::optional<std::string> list;
    std::optional<std::string> expected;
  };
  const LookupCase cases[] = {
      {"PROXY p.corp:3128; DIRECT", "http://p.corp:3128"},
      {"DIRECT", std::nullopt},
      {"direct", std::nullopt},  // never a proxy named "direct"
      {" DIRECT ; ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"proxy q.corp:1;PROXY r.corp:2", "http://q.corp:1"},
      {"https://s.corp:8443", "https://s.corp:8443"},
  };
  for (const auto& c : cases) {
    FakeSystemProxySource source;
    source.config = UserProxyConfig{false, "http://wpad/proxy.pac", std::nullopt};
    source.lookup = c.list;
    EXPECT_EQ(detect_system_proxy("https://svc/api/health", source), c.expected) << c.list.value_or("<none>");
    EXPECT_EQ(source.lookups, 1);
    EXPECT_EQ(source.last_lookup_url, "https://svc/api/health");
  }
}

TEST(NetSystemProxy, FailuresMeanDirect) {
  FakeSystemProxySource source;
  test::LogCapture logs;
  source.config = std::nullopt;
  EXPECT_EQ(detect_system_proxy("https://svc", source), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "WinHttpGetIEProxyConfigForCurrentUser failed, using direct connection"));

  source.config = UserProxyConfig{true, std::nullopt, std::nullopt};
  source.lookup = std::unexpected(std::string("no wpad"));
  EXPECT_EQ(detect_system_proxy("https://svc", source), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "WinHttpGetProxyForUrl failed — using direct connection"));

  source.config = UserProxyConfig{false, std::nullopt, std::nullopt};  // nothing configured
  EXPECT_EQ(detect_system_proxy("https://svc", source), std::nullopt);
  EXPECT_EQ(source.lookups, 1);

  source.config = UserProxyConfig{false, std::nullopt, "p:1"};
  source.config->auto_detect = true;  // auto-detect wins over a manual list
  source.lookup = std::optional<std::string>("PROXY w.corp:8080");
  EXPECT_EQ(detect_system_proxy("https://svc", source), "http://w.corp:8080");
  EXPECT_TRUE(logs.contains(log::Level::Info, "WinHTTP: proxy resolved via PAC/WPAD"));
}

}  // namespace
}  // namespace tw::net
