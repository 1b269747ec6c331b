// The usable processor count follows the affinity mask: a child pinned to fewer processors
// than the machine has counts those.
#include "common/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tw::processors {
namespace {

TEST(Processors, PinnedChildCountsOnlyTheProcessorsItMayRunOn) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  EXPECT_EQ(usable(), static_cast<unsigned>(CPU_COUNT(&own)));
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own)) allowed.push_back(cpu);

  for (std::size_t pinned : {std::size_t{1}, std::size_t{2}}) {
    if (pinned > allowed.size()) break;
    SCOPED_TRACE(pinned);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(allowed[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(100);
      std::_Exit(static_cast<int>(usable()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(pinned));
  }
}

}  // namespace
}  // namespace tw::processors
