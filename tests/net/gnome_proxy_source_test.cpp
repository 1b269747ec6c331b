// The desktop proxy source on GSettings' in-memory back end: how the GNOME modes map to
// the proxy values, and the auto-configuration file evaluated through the HTTP layer.
#include "net/proxy.hpp"

#include "fakes/http/fake_http_server.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::net {
namespace {

// GLib reads the back end's name once, at the first use of GSettings in the process, which
// a case of another suite may make first: it is set before any case runs.
[[maybe_unused]] const bool kMemoryBackend = ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

class GnomeProxyTest : public ::testing::Test {
 protected:

  void SetUp() override {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "org.gnome.system.proxy schema not installed";
    g_settings_schema_unref(schema);
    settings = g_settings_new("org.gnome.system.proxy");
    http = g_settings_get_child(settings, "http");
    https = g_settings_get_child(settings, "https");
    source = platform::make_gnome_proxy_source(nullptr);
  }
  void TearDown() override {
    if (http) g_object_unref(http);
    if (https) g_object_unref(https);
    if (settings) {
      g_settings_reset(settings, "mode");
      g_settings_reset(settings, "autoconfig-url");
      g_object_unref(settings);
    }
  }

  GSettings* settings = nullptr;
  GSettings* http = nullptr;
  GSettings* https = nullptr;
  std::unique_ptr<platform::SystemProxySource> source;
};

TEST_F(GnomeProxyTest, ModesMapToProxyValues) {
  g_settings_set_string(settings, "mode", "none");
  EXPECT_EQ(source->internet_settings()->proxy_enable, 0u);
  auto none = source->user_proxy_config();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->proxy_list || none->pac_url || none->auto_detect);

  g_settings_set_string(settings, "mode", "manual");
  g_settings_set_string(http, "host", "h.corp");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(https, "host", "s.corp");
  g_settings_set_int(https, "port", 8443);
  auto manual = source->internet_settings();
  EXPECT_EQ(manual->proxy_enable, 1u);
  EXPECT_EQ(manual->proxy_server, "http=h.corp:3128;https=s.corp:8443");
  EXPECT_EQ(parse_proxy_server(*manual->proxy_server), "http://h.corp:3128");
  EXPECT_EQ(source->user_proxy_config()->proxy_list, "http=h.corp:3128;https=s.corp:8443");

  g_settings_set_string(settings, "mode", "auto");
  g_settings_set_string(settings, "autoconfig-url", "http://wpad.corp/proxy.pac");
  EXPECT_EQ(source->internet_settings()->auto_config_url, "http://wpad.corp/proxy.pac");
  EXPECT_EQ(source->user_proxy_config()->pac_url, "http://wpad.corp/proxy.pac");
  g_settings_set_string(settings, "autoconfig-url", "");
  EXPECT_TRUE(source->user_proxy_config()->auto_detect);
  // Auto-detection has no resolver here: the lookup fails, which means direct.
  EXPECT_EQ(detect_system_proxy("https://svc/api/health", *source), std::nullopt);
}

TEST_F(GnomeProxyTest, DefaultSourceEvaluatesTheAutoConfigurationFile) {
  test::FakeHttpServer pac;
  pac.on("GET", "/proxy.pac", test::ScriptedResponse::text(200, "function F(u,h){\n  return \"PROXY pac.corp:8080; DIRECT\";\n}\n"));
  g_settings_set_string(settings, "mode", "auto");
  g_settings_set_string(settings, "autoconfig-url", pac.url("/proxy.pac").c_str());
  EXPECT_EQ(detect_system_proxy("https://svc/api/health"), "http://pac.corp:8080");
  pac.on("GET", "/proxy.pac", test::ScriptedResponse::text(200, "function F(u,h){ return \"DIRECT\"; }"));
  EXPECT_EQ(detect_system_proxy("https://svc/api/health"), std::nullopt);
}

}  // namespace
}  // namespace tw::net
