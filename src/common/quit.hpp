// The program's orderly quit as one process-wide stop signal: set once when the quit
// begins, before the child processes are ended, and never cleared. Long jobs (the
// processing flows) check it between their steps, and a step that ends because of it is
// cancelled, not failed: nothing it made is stored.
#pragma once

#include <string_view>

namespace tw::common {

void request_quit();
bool quit_requested();

// What a job or a child run cut short by the quit reports.
inline constexpr std::string_view kCancelledByQuit = "cancelled: the program is quitting";

}  // namespace tw::common
