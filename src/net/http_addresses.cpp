// Proxy and origin addresses: a proxy URL checked and normalised, its credentials kept out of logs.
#include "net/http.hpp"

#include "common/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace tw::net {

namespace {

// The user information as libcurl must read it: the characters that would end it early
// ('/', '?', '#', '@') percent-encoded; existing escapes are kept as written.
std::string encode_userinfo(std::string_view userinfo) {
  std::string out;
  for (char c : userinfo) {
    if (c == '/' || c == '?' || c == '#' || c == '@') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_proxy_url(std::string_view text) {
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const auto sep = url.find("://");
  const std::string scheme = url.substr(0, sep);
  std::string lower = scheme;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https" && lower != "socks4a" && lower != "socks5" && lower != "socks5h")
    return std::unexpected(fmt::format("unsupported proxy scheme '{}'", scheme));
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::unexpected(std::string("invalid character in proxy URL"));
  }
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  std::string userinfo;
  bool has_userinfo = false;
  if (const auto at = url::userinfo_end(url); at != std::string::npos) {
    has_userinfo = true;
    userinfo = encode_userinfo(rest.substr(0, at - (sep + 3)));
    rest.remove_prefix(at - (sep + 3) + 1);
  }
  const std::string_view after_host = rest.substr(std::min(rest.size(), rest.find_first_of("/?#")));
  std::string_view host = rest.substr(0, rest.size() - after_host.size());
  const std::string_view authority = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    if (!port.empty()) {
      if (port.front() != ':') return std::unexpected(std::string("invalid port"));
      port.remove_prefix(1);
    }
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    for (char c : host) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
                      static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535)
      return std::unexpected(std::string("invalid port number"));
  }
  std::string normalised = scheme + "://";
  if (has_userinfo) normalised += userinfo + "@";
  normalised += authority;
  normalised += after_host;
  return normalised;
}

std::string redact_proxy_url(std::string_view url) {
  const auto at = url::userinfo_end(url);
  if (at == std::string_view::npos) return std::string(url);
  const auto sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

namespace {

struct Origin {
  std::string scheme, host, port;  // lower case; the port as given, else the scheme's default
  bool default_port = false;
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// Unparsable URLs have no origin.
std::optional<Origin> parsed_origin(std::string_view text) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *given = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      Origin o{scheme, host, port};
      o.default_port = curl_url_get(u, CURLUPART_PORT, &given, 0) != CURLUE_OK;
      for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out = std::move(o);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(given);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parsed_origin(a);
  auto y = parsed_origin(b);
  return x && y && *x == *y;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto o = parsed_origin(url);
  if (!o || (o->scheme != "http" && o->scheme != "https")) return std::nullopt;
  return o->default_port ? fmt::format("{}://{}", o->scheme, o->host)
                         : fmt::format("{}://{}:{}", o->scheme, o->host, o->port);
}

}  // namespace tw::net
