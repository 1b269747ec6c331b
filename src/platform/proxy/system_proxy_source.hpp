// Where the user's system proxy configuration comes from: the desktop's proxy settings
// (GNOME's org.gnome.system.proxy) in place of the Windows Internet settings and WinHTTP,
// else the process environment (the system proxy of a machine whose desktop names none),
// behind one small interface so tests can script it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

// The per-user proxy values: "ProxyEnable", "ProxyServer" and "AutoConfigURL". An absent
// member is a value that is missing or unreadable.
struct InternetSettings {
  std::optional<uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;
  std::optional<std::string> auto_config_url;
};

// The current user's proxy configuration as the system's proxy resolver sees it.
struct UserProxyConfig {
  bool auto_detect = false;
  std::optional<std::string> pac_url;     // auto-configuration file address
  std::optional<std::string> proxy_list;  // manual proxy list ("host:port" or "http=...;https=...")
};

class SystemProxySource {
 public:
  virtual ~SystemProxySource() = default;
  // nullopt when the settings cannot be opened at all.
  virtual std::optional<InternetSettings> internet_settings() = 0;
  // nullopt when the configuration cannot be read.
  virtual std::optional<UserProxyConfig> user_proxy_config() = 0;
  // The proxy list for `url` under an automatic configuration (PAC address or
  // auto-detection), e.g. "PROXY host:3128; DIRECT"; an empty optional for no list; an
  // error text when the lookup fails.
  virtual std::expected<std::optional<std::string>, std::string> proxy_for_url(const UserProxyConfig& config,
                                                                              const std::string& url) = 0;
  // The proxy the environment names for `url`, as written there (see environment_proxy);
  // asked only when the configuration above names none.
  virtual std::optional<std::string> environment_proxy_for_url(const std::string& url) = 0;
};

// The proxy of the process environment for `url`: the first non-empty of HTTPS_PROXY,
// https_proxy and ALL_PROXY, unless NO_PROXY (or no_proxy) covers the URL's host ("*", the
// host itself, or a domain it lies in, with or without a leading dot).
std::optional<std::string> environment_proxy(const std::string& url);
// Whether a NO_PROXY list covers `host`.
bool no_proxy_covers(std::string_view no_proxy, std::string_view host);

// Evaluates an auto-configuration file for a URL: given the PAC address and the URL,
// returns the proxy list text, nothing, or an error text.
using PacEvaluator = std::function<std::expected<std::optional<std::string>, std::string>(
    const std::string& pac_url, const std::string& url)>;

// The desktop's proxy settings read through GSettings ("org.gnome.system.proxy": mode,
// autoconfig-url and the http/https host and port). Mode "manual" gives an enabled
// "http=h:p;https=h:p" list; "auto" gives the auto-configuration address (or
// auto-detection when it is empty); anything else, or no schema, gives no proxy.
// Auto-detection (WPAD) is not available on this platform and fails the lookup.
std::unique_ptr<SystemProxySource> make_gnome_proxy_source(PacEvaluator pac_evaluator);

// A scriptable source for tests.
class FakeSystemProxySource : public SystemProxySource {
 public:
  std::optional<InternetSettings> settings;         // nullopt = cannot be opened
  std::optional<UserProxyConfig> config;            // nullopt = query fails
  std::expected<std::optional<std::string>, std::string> lookup = std::optional<std::string>{};
  std::optional<std::string> environment;  // what environment_proxy_for_url answers
  int lookups = 0;
  std::string last_lookup_url;

  std::optional<InternetSettings> internet_settings() override { return settings; }
  std::optional<UserProxyConfig> user_proxy_config() override { return config; }
  std::expected<std::optional<std::string>, std::string> proxy_for_url(const UserProxyConfig&,
                                                                      const std::string& url) override {
    ++lookups;
    last_lookup_url = url;
    return lookup;
  }
  std::optional<std::string> environment_proxy_for_url(const std::string& url) override {
    last_lookup_url = url;
    return environment;
  }
};

}  // namespace tw::platform
