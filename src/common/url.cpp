// Percent-encoding of URL parts and the user information of proxy addresses.
#include "common/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tw::url {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::size_t userinfo_end(std::string_view address) {
  const auto sep = address.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string_view::npos;
  return at;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

// Azure's own hosts of its OpenAI resources.
constexpr std::array<std::string_view, 5> kAzureHostSuffixes{".openai.azure.com", ".cognitiveservices.azure.com",
                                                            ".services.ai.azure.com", ".openai.azure.us",
                                                            ".cognitiveservices.azure.us"};

}  // namespace

std::expected<ServiceAddress, std::string> parse_service_address(std::string_view text, std::string_view what) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "{} \"{}\" is not a web address: enter the service's address with http:// or https:// and its host, such "
        "as https://api.groq.com/openai/v1, or leave it blank for OpenAI.",
        what, text));
  };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return refuse();
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return refuse();
  const std::string_view rest = text.substr(sep + 3);
  const auto authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  for (unsigned char c : rest) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') return refuse();
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return refuse();
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return refuse();
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return refuse();
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return refuse();
  }
  if (host.empty() || host.starts_with('.') ||
      (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), [](char c) {
        return host_char(static_cast<unsigned char>(c));
      }))) {
    return refuse();
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse();
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return refuse();
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view base = text;
  while (base.ends_with('/')) base.remove_suffix(1);
  return ServiceAddress{std::string(base), lower(host), std::string(path)};
}

std::string OwnService::openai_url(std::string_view resource) const {
  std::string_view last = path;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  const bool versioned = last.size() >= 2 && (last[0] == 'v' || last[0] == 'V') &&
                         std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return fmt::format("{}{}/{}", base, versioned ? "" : "/v1", resource);
}

std::expected<OwnService, std::string> own_service(std::string_view endpoint, bool deployment_set) {
  auto address = parse_service_address(endpoint, "The API endpoint");
  if (!address) return std::unexpected(std::move(address.error()));
  const bool azure_host = std::any_of(kAzureHostSuffixes.begin(), kAzureHostSuffixes.end(),
                                      [&](std::string_view suffix) { return address->host.ends_with(suffix); });
  return OwnService{std::move(address->base), std::move(address->path), deployment_set || azure_host};
}

}  // namespace tw::url
