// The application configuration as the program builds it: its version and the page files
// and window icon embedded at build time.
#pragma once

#include "core/app_config.hpp"

#include <string_view>

namespace tw::shell {

// The version this program reports (kAppVersion). Defined alone in its own file, so that a
// test can link the same program with another version and prove that an update runs.
std::string_view release_version();

// Builds the configuration constant with the embedded page files.
core::AppConfig build_application_context();

}  // namespace tw::shell
