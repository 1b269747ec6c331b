// The desktop's proxy settings read through GSettings ("org.gnome.system.proxy").
#include "platform/proxy/system_proxy_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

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

  std::optional<std::string> environment_proxy_for_url(const std::string& url) override {
    return environment_proxy(url);
  }

 private:
  PacEvaluator pac_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The host of "scheme://user@host:port/path", without brackets or port.
std::string_view url_host(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    return close == std::string_view::npos ? url.substr(1) : url.substr(1, close - 1);
  }
  return url.substr(0, url.find(':'));
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || trim(v).empty()) return std::nullopt;
  return std::string(trim(v));
}

}  // namespace

bool no_proxy_covers(std::string_view no_proxy, std::string_view host) {
  const std::string h = lower(host);
  if (h.empty()) return false;
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const auto comma = no_proxy.find(',', start);
    std::string entry = lower(trim(no_proxy.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (entry == "*") return true;
    // "host:port" entries name the host; a leading dot names the domain.
    if (!entry.starts_with('[')) entry = entry.substr(0, entry.find(':'));
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (!entry.empty() && (h == entry || (h.size() > entry.size() && h.ends_with("." + entry)))) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::optional<std::string> environment_proxy(const std::string& url) {
  std::optional<std::string> value = non_empty_env("HTTPS_PROXY");
  if (!value) value = non_empty_env("https_proxy");
  if (!value) value = non_empty_env("ALL_PROXY");
  if (!value) return std::nullopt;
  std::optional<std::string> exempt = non_empty_env("NO_PROXY");
  if (!exempt) exempt = non_empty_env("no_proxy");
  if (exempt && no_proxy_covers(*exempt, url_host(url))) return std::nullopt;
  return value;
}

std::unique_ptr<SystemProxySource> make_gnome_proxy_source(PacEvaluator pac_evaluator) {
  return std::make_unique<GnomeProxySource>(std::move(pac_evaluator));
}

}  // namespace tw::platform
