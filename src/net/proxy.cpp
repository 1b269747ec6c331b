// The proxy environment at start, the system proxy lookup and the per-client proxy choice.
#include "net/proxy.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "net/service_address.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tw::net {
namespace {

constexpr std::string_view kProxyTarget = "tallywick_lib::net::proxy";

std::string with_scheme(std::string_view v) {
  if (v.starts_with("http://") || v.starts_with("https://")) return std::string(v);
  return "http://" + std::string(v);
}

std::vector<std::string_view> split_entries(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const auto semi = text.find(';', start);
    out.push_back(
        text::trim_ascii(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// The first non-empty value of an entry starting with one of the prefixes.
std::optional<std::string_view> find_entry(const std::vector<std::string_view>& entries,
                                           std::initializer_list<std::string_view> prefixes) {
  for (auto e : entries) {
    for (auto p : prefixes) {
      if (e.starts_with(p)) {
        auto v = text::trim_ascii(e.substr(p.size()));
        if (!v.empty()) return v;
      }
    }
  }
  return std::nullopt;
}

// Removes "user:password@" from every address inside a proxy list, for logs. Each word of
// the list (between blanks and ';') is redacted on its own, after an "http=" style prefix.
std::string strip_credentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i <= text.size()) {
    const auto end = text.find_first_of(" \t;", i);
    std::string_view word = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (word.find('@') != std::string_view::npos) {
      const auto eq = word.find('=');
      const size_t prefix = eq != std::string_view::npos && eq < word.find_first_of(":@") ? eq + 1 : 0;
      out += word.substr(0, prefix);
      out += redact_proxy_url(word.substr(prefix));
    } else {
      out += word;
    }
    if (end == std::string_view::npos) break;
    out += text[end];
    i = end + 1;
  }
  return out;
}

std::optional<std::string> scan_pac_candidate(std::string_view pac) {
  std::optional<std::string> candidate;
  size_t start = 0;
  while (start <= pac.size()) {
    auto nl = pac.find('\n', start);
    std::string_view line = pac.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_ascii(line);
    if (line.starts_with("return")) {
      auto rest = text::trim_ascii(line.substr(6));
      auto strip = [](char c) { return c == '"' || c == '\'' || c == ';'; };
      while (!rest.empty() && strip(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && strip(rest.back())) rest.remove_suffix(1);
      if (rest.size() >= 6 && rest.starts_with("PROXY ")) {
        auto value = text::trim_ascii(rest.substr(6));
        // "PROXY a:1; DIRECT" names a list: its first entry is the proxy.
        if (auto semi = value.find(';'); semi != std::string_view::npos) value = value.substr(0, semi);
        while (!value.empty() && value.back() == ';') value.remove_suffix(1);
        value = text::trim_ascii(value);
        if (!value.empty()) candidate = std::string(value);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return candidate;
}

}  // namespace

std::string parse_proxy_server(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return with_scheme(text);
  const auto entries = split_entries(text);
  if (auto v = find_entry(entries, {"https=", "http="})) return with_scheme(*v);
  return with_scheme(text);
}

std::string parse_winhttp_proxy(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return with_scheme(text);
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  const auto entries = split_entries(text);
  if (auto v = find_entry(entries, {"https="})) return with_scheme(*v);
  if (auto v = find_entry(entries, {"http="})) return with_scheme(*v);
  return with_scheme(text);
}

std::optional<std::string> scan_pac_for_proxy(std::string_view pac_text) {
  auto raw = scan_pac_candidate(pac_text);
  if (!raw) return std::nullopt;
  return parse_proxy_server(*raw);
}

std::optional<std::string> first_proxy_entry(std::string_view list) {
  for (auto e : split_entries(list)) {
    if (e.empty()) continue;
    if (e.size() == 6 && text::ascii_iequals(e, "direct")) continue;
    if (e == "PROXY" || e == "proxy") continue;  // a keyword without an address
    if (e.starts_with("PROXY ") || e.starts_with("proxy ")) e = text::trim_ascii(e.substr(6));
    if (!e.empty()) return std::string(e);
  }
  return std::nullopt;
}

std::optional<std::string> fetch_pac_file(const std::string& url) {
  auto client = ClientBuilder().no_proxy().timeout(std::chrono::seconds(5)).build();
  if (!client) return std::nullopt;
  auto resp = client->send(Request::get(url));
  if (!resp || !resp->success()) return std::nullopt;
  if (!is_valid_utf8(resp->body)) return std::nullopt;
  return std::move(resp->body);
}

platform::SystemProxySource& default_system_proxy_source() {
  static std::unique_ptr<platform::SystemProxySource> source = platform::make_gnome_proxy_source(
      [](const std::string& pac_url, const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        auto text = fetch_pac_file(pac_url);
        if (!text) return std::unexpected(std::string("auto-configuration file could not be fetched"));
        auto candidate = scan_pac_candidate(*text);
        if (!candidate) return std::optional<std::string>("DIRECT");
        return std::optional<std::string>("PROXY " + *candidate);
      });
  return *source;
}

void derive_proxy_environment() { derive_proxy_environment(default_system_proxy_source()); }

void derive_proxy_environment(platform::SystemProxySource& source) {
  if (env_utf8("HTTPS_PROXY") || env_utf8("https_proxy")) return;
  auto settings = source.internet_settings();
  if (!settings) return;
  std::optional<std::string> address;
  if (settings->proxy_enable.value_or(0) != 0 && settings->proxy_server && !settings->proxy_server->empty()) {
    address = parse_proxy_server(*settings->proxy_server);
  } else if (settings->auto_config_url && !settings->auto_config_url->empty()) {
    log::debug(kProxyTarget, "Found PAC AutoConfigURL, fetching...", {{"pac_url", redact_proxy_url(*settings->auto_config_url)}});
    auto pac = fetch_pac_file(*settings->auto_config_url);
    if (!pac) return;
    address = scan_pac_for_proxy(*pac);
  }
  if (!address) return;
  log::info(kProxyTarget, "Detected Windows system proxy, setting HTTPS_PROXY", {{"proxy_url", redact_proxy_url(*address)}});
  ::setenv("HTTPS_PROXY", address->c_str(), 1);
  if (!std::getenv("HTTP_PROXY") && !std::getenv("http_proxy")) ::setenv("HTTP_PROXY", address->c_str(), 1);
}

std::optional<std::string> detect_system_proxy(const std::string& url) {
  return detect_system_proxy(url, default_system_proxy_source());
}

std::optional<std::string> detect_system_proxy(const std::string& url, platform::SystemProxySource& source) {
  auto config = source.user_proxy_config();
  if (!config) {
    log::debug(kProxyTarget, "WinHttpGetIEProxyConfigForCurrentUser failed, using direct connection");
    return std::nullopt;
  }
  if (config->proxy_list && !config->pac_url && !config->auto_detect) {
    const std::string& list = *config->proxy_list;
    if (list.empty()) return std::nullopt;
    // A list without one usable entry ("direct" in any case) means a direct connection.
    if (!first_proxy_entry(list)) return std::nullopt;
    auto address = parse_winhttp_proxy(list);
    log::info(kProxyTarget, "WinHTTP: manual proxy configured", {{"proxy", redact_proxy_url(address)}});
    return address;
  }
  if (!config->pac_url && !config->auto_detect) {
    // A desktop that names no proxy leaves it to the environment, as a machine without a
    // desktop does.
    auto from_env = source.environment_proxy_for_url(url);
    if (!from_env) return std::nullopt;
    auto address = parse_winhttp_proxy(*from_env);
    log::info(kProxyTarget, "System proxy from the environment", {{"proxy", redact_proxy_url(address)}});
    return address;
  }
  auto looked_up = source.proxy_for_url(*config, url);
  if (!looked_up) {
    log::debug(kProxyTarget, "WinHttpGetProxyForUrl failed — using direct connection", {{"error", looked_up.error()}});
    return std::nullopt;
  }
  if (!*looked_up) return std::nullopt;
  const std::string& list = **looked_up;
  if (list.empty() || list == "DIRECT") return std::nullopt;
  // No usable entry: a direct connection, never a proxy named "direct".
  auto chosen = first_proxy_entry(list);
  if (!chosen) return std::nullopt;
  auto address = parse_winhttp_proxy(*chosen);
  log::info(kProxyTarget, "WinHTTP: proxy resolved via PAC/WPAD",
            {{"proxy", redact_proxy_url(address)}, {"raw", strip_credentials(list)}});
  return address;
}

bool proxy_reachable(std::string_view proxy_address, std::chrono::milliseconds timeout) {
  std::string_view rest = proxy_address;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  else if (rest.starts_with("https://")) rest.remove_prefix(8);
  // The credentials of an authenticating proxy end at the last '@' (a password may hold
  // '/', ':' or '@'); the host and port follow them, up to any path.
  if (const auto at = url::userinfo_end(rest); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string hostport(rest);
  if (hostport.find(':') == std::string::npos) hostport += ":80";
  // Split at the last ':'; a bracketed IPv6 host loses its brackets.
  const auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    return false;
  }
  const addrinfo* first = res;  // the first resolved address only
  bool ok = false;
  const int fd = ::socket(first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, first->ai_protocol);
  if (fd >= 0) {
    int rc = ::connect(fd, first->ai_addr, first->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

ClientBuilder choose_http_proxy(const std::optional<std::string>& manual_proxy, const ProxyChoiceOptions& options) {
  ClientBuilder builder;
  if (manual_proxy && !manual_proxy->empty()) {
    auto parsed = parse_proxy_url(*manual_proxy);
    if (parsed) {
      log::info(kProxyTarget, "HTTP proxy: manual override from Settings", {{"proxy", redact_proxy_url(*parsed)}});
      builder.proxy(*parsed);
    } else {
      log::warn(kProxyTarget, "Invalid manual proxy URL, using direct",
                {{"proxy", redact_proxy_url(*manual_proxy)}, {"e", parsed.error()}});
      builder.no_proxy();
    }
    return builder;
  }
  platform::SystemProxySource& source = options.source ? *options.source : default_system_proxy_source();
  auto detected = detect_system_proxy(std::string(kServiceHealthUrl), source);
  if (!detected) {
    builder.no_proxy();
    return builder;
  }
  if (!proxy_reachable(*detected, options.reachability_timeout)) {
    log::info(kProxyTarget, "System proxy not reachable, using direct connection", {{"proxy", redact_proxy_url(*detected)}});
    builder.no_proxy();
    return builder;
  }
  auto parsed = parse_proxy_url(*detected);
  if (parsed) {
    log::info(kProxyTarget, "HTTP proxy: system (WinHTTP)", {{"proxy", redact_proxy_url(*parsed)}});
    builder.proxy(*parsed);
  } else {
    log::warn(kProxyTarget, "Invalid system proxy URL, using direct", {{"proxy", redact_proxy_url(*detected)}, {"e", parsed.error()}});
    builder.no_proxy();
  }
  return builder;
}

}  // namespace tw::net
