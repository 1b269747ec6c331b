// The desktop's proxy settings read through GSettings ("org.gnome.system.proxy").
#include "platform/proxy/system_proxy_source.hpp"

#include <fmt/format.h>

#ifdef TW_HAVE_GIO
#include <gio/gio.h>
#endif

namespace tw::platform {
namespace {

struct GnomeProxy {
  std::string mode;  // "none", "manual", "auto"
  std::string autoconfig_url;
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
};

#ifdef TW_HAVE_GIO
std::string take_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

std::optional<GnomeProxy> read_gnome_proxy() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE);
  if (!schema) return std::nullopt;
  GnomeProxy p;
  GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
  p.mode = take_string(s, "mode");
  p.autoconfig_url = take_string(s, "autoconfig-url");
  if (GSettings* http = g_settings_get_child(s, "http")) {
    p.http_host = take_string(http, "host");
    p.http_port = g_settings_get_int(http, "port");
    g_object_unref(http);
  }
  if (GSettings* https = g_settings_get_child(s, "https")) {
    p.https_host = take_string(https, "host");
    p.https_port = g_settings_get_int(https, "port");
    g_object_unref(https);
  }
  g_object_unref(s);
  g_settings_schema_unref(schema);
  return p;
}
#else
std::optional<GnomeProxy> read_gnome_proxy() { return std::nullopt; }
#endif

// "http=h:p;https=h:p" from the manual host/port pairs (pairs without a host are left out).
std::string manual_list(const GnomeProxy& p) {
  std::string out;
  auto add = [&](std::string_view scheme, const std::string& host, int port) {
    if (host.empty()) return;
    if (!out.empty()) out += ";";
    out += fmt::format("{}={}:{}", scheme, host, port > 0 ? port : 80);
  };
  add("http", p.http_host, p.http_port);
  add("https", p.https_host, p.https_port);
  return out;
}

class GnomeProxySource final : public SystemProxySource {
 public:
  explicit GnomeProxySource(PacEvaluator pac) : pac_(std::move(pac)) {}

  std::optional<InternetSettings> internet_settings() override {
    auto p = read_gnome_proxy();
    if (!p) return std::nullopt;
    InternetSettings s;
    if (p->mode == "manual") {
      const auto list = manual_list(*p);
      s.proxy_enable = list.empty() ? 0u : 1u;
      if (!list.empty()) s.proxy_server = list;
    } else {
      s.proxy_enable = 0u;
    }
    if (p->mode == "auto" && !p->autoconfig_url.empty()) s.auto_config_url = p->autoconfig_url;
    return s;
  }

  std::optional<UserProxyConfig> user_proxy_config() override {
    auto p = read_gnome_proxy();
    UserProxyConfig c;
    if (!p) return c;  // no desktop settings: no proxy configured
    if (p->mode == "manual") {
      const auto list = manual_list(*p);
      if (!list.empty()) c.proxy_list = list;
    } else if (p->mode == "auto") {
      if (p->autoconfig_url.empty()) c.auto_detect = true;
      else c.pac_url = p->autoconfig_url;
    }
    return c;
  }

  std::expected<std::optional<std::string>, std::string> proxy_for_url(const UserProxyConfig& config,
                                                                      const std::string& url) override {
    if (config.pac_url) {
      if (!pac_) return std::unexpected(std::string("no auto-configuration evaluator"));
      return pac_(*config.pac_url, url);
    }
    return std::unexpected(std::string("proxy auto-detection is not available on this platform"));
  }

 private:
  PacEvaluator pac_;
};

}  // namespace

std::unique_ptr<SystemProxySource> make_gnome_proxy_source(PacEvaluator pac_evaluator) {
  return std::make_unique<GnomeProxySource>(std::move(pac_evaluator));
}

}  // namespace tw::platform
