// The process-wide quit signal.
#include "common/quit.hpp"

#include <atomic>

namespace tw::common {

namespace {
std::atomic<bool> g_quit{false};
}

void request_quit() { g_quit.store(true); }

bool quit_requested() { return g_quit.load(); }

}  // namespace tw::common
