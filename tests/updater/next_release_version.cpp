// The version of the program as the self-update test's "next release": the same program,
// linked with this definition instead of the library's own.
#include "shell/app_context.hpp"

namespace tw::shell {

std::string_view release_version() { return "0.9.0"; }

}  // namespace tw::shell
