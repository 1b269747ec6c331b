// The proxy decision of every HTTP client: the start-up proxy environment, the parsers of
// system proxy values, the system proxy lookup and `choose_http_proxy`.
#pragma once

#include "net/http.hpp"
#include "platform/proxy/system_proxy_source.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tw::net {

// Sets HTTPS_PROXY (and HTTP_PROXY unless HTTP_PROXY or http_proxy is set) from the
// system's fixed proxy or its auto-configuration file, when neither HTTPS_PROXY nor
// https_proxy is set. Lower-case variables are never written. Never fails.
void derive_proxy_environment();
void derive_proxy_environment(platform::SystemProxySource& source);

// The proxy address of a "ProxyServer" value or a PAC "PROXY" entry ("http=" or "https="
// entry, whichever comes first; "http://" added when no scheme is given).
std::string parse_proxy_server(std::string_view text);
// The proxy address of a proxy-resolver list ("https=" entries preferred over "http=").
std::string parse_winhttp_proxy(std::string_view text);
// The last `return "PROXY host:port"` line of an auto-configuration file, as an address.
std::optional<std::string> scan_pac_for_proxy(std::string_view pac_text);
// The first usable entry of a resolver list ("PROXY h:p; DIRECT" → "h:p"); nothing when
// every entry is empty or "DIRECT".
std::optional<std::string> first_proxy_entry(std::string_view list);

// The proxy the system would use for `url`, or nothing for a direct connection.
std::optional<std::string> detect_system_proxy(const std::string& url);
std::optional<std::string> detect_system_proxy(const std::string& url, platform::SystemProxySource& source);

// Whether "host[:port]" of a detected proxy accepts a TCP connection within `timeout`
// (first resolved address only; port 80 when none is given).
bool proxy_reachable(std::string_view proxy_address, std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct ProxyChoiceOptions {
  platform::SystemProxySource* source = nullptr;  // nullptr = the desktop's settings
  std::chrono::milliseconds reachability_timeout = std::chrono::seconds(2);
};

// A new client builder with the proxy decision applied: a manual address that parses is
// used; one that does not parse gives a direct connection; no (or an empty) manual address
// uses the system proxy when it answers a TCP connection within 2 seconds, else direct.
// Nothing is cached.
ClientBuilder choose_http_proxy(const std::optional<std::string>& manual_proxy,
                                const ProxyChoiceOptions& options = {});

// The desktop's proxy source, with auto-configuration files evaluated by scanning them for
// their last `return "PROXY ..."` line (fetched with a 5-second time-out, direct).
platform::SystemProxySource& default_system_proxy_source();

// Fetches an auto-configuration file directly with a 5-second total time-out; nothing on
// any failure (transport, non-2xx status, body not UTF-8).
std::optional<std::string> fetch_pac_file(const std::string& url);

}  // namespace tw::net
