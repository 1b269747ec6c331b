// The version this program reports, alone in its file (see app_context.hpp).
#include "shell/app_context.hpp"

namespace tw::lib {

std::string_view release_version() { return kAppVersion; }

}  // namespace tw::lib
