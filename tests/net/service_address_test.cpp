// The maker's service addresses: environment overrides and the https-or-loopback check.
#include "net/service_address.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::net {
namespace {

TEST(NetServiceAddress, HttpsRequiredExceptLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/api", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.45.0.9", true},
      {"http://localhost:3000/api", true},
      {"http://[::1]:9000", true},
      {"http://api.example.com", false},
      {"http://10.0.0.5:8080", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false},
      {"http://user@evil.com@127.0.0.1", true},  // the host is what follows the last '@'
      {"http://127.0.0.1@evil.com", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"api.example.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_service_address(c.url).has_value(), c.ok) << c.url;
  auto refused = check_service_address("http://api.example.com/api");
  EXPECT_EQ(refused.error(),
            "Refusing service address 'http://api.example.com/api': https is required (plain http only for "
            "loopback addresses)");
}

TEST(NetServiceAddress, ProxyBaseStripsTrailingApi) {
  test::ScopedEnv env;  // the address is put back as it was for the cases after this one
  env.unset("OSTREVIN_API_BASE");
  EXPECT_EQ(proxy_api_base(), std::string(kDefaultServiceOrigin));
  EXPECT_EQ(sync_api_base(), std::string(kDefaultServiceOrigin) + "/api");
  ::setenv("OSTREVIN_API_BASE", "https://svc.test/api", 1);
  EXPECT_EQ(proxy_api_base(), "https://svc.test");
  EXPECT_EQ(sync_api_base(), "https://svc.test/api");  // the sync client uses it unchanged
  ::setenv("OSTREVIN_API_BASE", "https://svc.test/api/api", 1);
  EXPECT_EQ(proxy_api_base(), "https://svc.test");
  ::setenv("OSTREVIN_API_BASE", "https://svc.test/", 1);
  EXPECT_EQ(proxy_api_base(), "https://svc.test/");
  ::setenv("OSTREVIN_API_BASE", "https://svc.test/\xff", 1);  // not UTF-8: the default
  EXPECT_EQ(proxy_api_base(), std::string(kDefaultServiceOrigin));
  EXPECT_EQ(sync_api_base(), std::string(kDefaultServiceOrigin) + "/api");
}

TEST(NetServiceAddress, TelemetryBase) {
  test::ScopedEnv env;
  env.unset("OSTREVIN_PROXY_BASE");
  EXPECT_EQ(telemetry_base(), std::string(kDefaultServiceOrigin));
  ::setenv("OSTREVIN_PROXY_BASE", "http://127.0.0.1:9", 1);
  EXPECT_EQ(telemetry_base(), "http://127.0.0.1:9");
}

TEST(NetServiceAddress, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace tw::net
