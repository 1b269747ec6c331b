// Base addresses of the maker's service and the https-or-loopback check.
#include "net/service_address.hpp"

#include "net/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>

namespace tw::net {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string strip_trailing_api(std::string_view base) {
  while (base.ends_with("/api")) base.remove_suffix(4);
  return std::string(base);
}

std::string proxy_api_base() {
  if (auto v = env_utf8("OSTREVIN_API_BASE")) return strip_trailing_api(*v);
  return std::string(kDefaultServiceOrigin);
}

std::string sync_api_base() {
  if (auto v = env_utf8("OSTREVIN_API_BASE")) return *v;
  return std::string(kDefaultServiceOrigin) + "/api";
}

std::string telemetry_base() {
  if (auto v = env_utf8("OSTREVIN_PROXY_BASE")) return *v;
  return std::string(kDefaultServiceOrigin);
}

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::expected<void, std::string> check_service_address(std::string_view url) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "Refusing service address '{}': https is required (plain http only for loopback addresses)",
        redact_proxy_url(url)));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return refuse();
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return refuse();
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return refuse();
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(host)) return {};
  return refuse();
}

}  // namespace tw::net
