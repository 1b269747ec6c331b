// Percent-encoding of URL parts and the user information of proxy addresses.
#include "common/url.hpp"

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

}  // namespace tw::url
