// The version this program reports, alone in its file (see app_context.hpp).
#include "shell/app_context.hpp"

namespace tw::shell {

std::string_view release_version() { return core::kAppVersion; }

}  // namespace tw::shell
