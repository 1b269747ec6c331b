// The version this program reports, alone in its file (see app_config.hpp).
#include "lib/app_config.hpp"

namespace tw::lib {

std::string_view release_version() { return kAppVersion; }

}  // namespace tw::lib
