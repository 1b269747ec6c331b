// Percent-encoding of text placed into URLs (path segments and query values), so that a
// value can never change which resource or parameter a request names.
#pragma once

#include <string>
#include <string_view>

namespace tw::url {

// Every byte except the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex).
// Suitable for a path segment and for a query value alike: "/", "?", "#", "&", "+" and
// "=" are all encoded.
std::string percent_encode(std::string_view text);

}  // namespace tw::url
