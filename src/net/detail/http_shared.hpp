// What the parts of the HTTP client share inside net: the log target and the error maker.
#pragma once

#include "net/http.hpp"

#include <string>
#include <string_view>

namespace tw::net::detail {

inline constexpr std::string_view kHttpTarget = "tallywick_lib::net::http";

// An error of `kind` whose message is the kind's text, followed by `detail` when there is one.
HttpError make_error(HttpErrorKind kind, std::string detail);

}  // namespace tw::net::detail
