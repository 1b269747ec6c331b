// The deployment values.
#include "core/app_config.hpp"

#ifndef TALLYWICK_APP_TOKEN
#error "TALLYWICK_APP_TOKEN comes from config/tallywick.json through the build"
#endif

namespace tw::core {

std::string builtin_app_token() { return TALLYWICK_APP_TOKEN; }

std::string default_proxy_base() { return TALLYWICK_TELEMETRY_BASE; }

}  // namespace tw::core
