// Percent-encoding of text placed into URLs (path segments and query values), so that a
// value can never change which resource or parameter a request names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::url {

// Every byte except the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex).
// Suitable for a path segment and for a query value alike: "/", "?", "#", "&", "+" and
// "=" are all encoded.
std::string percent_encode(std::string_view text);

// Where the user information of an address ("scheme://user:password@host:port") ends: the
// index of the last '@' after "://" (from the start when there is no "://"), so a password
// holding '/', '?', '#' or '@' stays part of it. npos when the address carries none.
// Meant for proxy addresses, which have no path of their own.
std::size_t userinfo_end(std::string_view address);

}  // namespace tw::url
