// The quit and the children: once the quit signal is up no child starts, the children
// still running are ended with the program's quit and their runs count as cut short by it,
// while a child that a signal ended before the quit failed on its own. A quit holds for the
// rest of the process: this case runs in a process of its own.
#include "platform/process/process.hpp"

#include "common/quit.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <optional>

namespace tw::platform {
namespace {

TEST(ProcessQuit, TheQuitSignalRefusesNewChildrenAndTheirEndIsTheQuits) {
  // Before the quit: a child killed by a signal, or one that ends well, is no quit's.
  auto killed = run_process({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->term_signal, SIGKILL);
  EXPECT_FALSE(ended_by_stop(killed));
  EXPECT_FALSE(ended_by_stop(run_process({"/bin/true"})));

  // Two children that run until the quit ends them: one run to its end, one interactive.
  std::promise<void> started;
  ProcessOptions options;
  options.on_spawn = [&](pid_t) { started.set_value(); };
  auto running = std::async(std::launch::async, [&] { return run_process({"/bin/sleep", "600"}, options); });
  started.get_future().wait();
  auto interactive = ChildProcess::spawn({"/bin/sleep", "600"});
  ASSERT_TRUE(interactive) << interactive.error().message;
  // Whatever fails below, neither child outlives the case.
  struct EndChildren {
    ~EndChildren() { end_all_children(); }
  } end_children;

  // The signal alone refuses every later start, of either kind.
  common::request_quit();
  auto refused_run = run_process({"/bin/true"});
  auto refused_spawn = ChildProcess::spawn({"/bin/true"});
  ASSERT_FALSE(refused_run);
  ASSERT_FALSE(refused_spawn);
  for (const ProcessError& refused : {refused_run.error(), refused_spawn.error()}) {
    EXPECT_TRUE(refused.cancelled());
    EXPECT_TRUE(refused.message.starts_with("the program is quitting")) << refused.message;
  }
  EXPECT_TRUE(ended_by_stop(refused_run));

  // The children still running are ended, and their runs were cut short by the quit.
  EXPECT_EQ(end_all_children(), 2u);
  for (auto ended : {running.get(), interactive->wait()}) {
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->term_signal, SIGKILL);
    EXPECT_TRUE(ended->cancelled);
    EXPECT_TRUE(ended_by_stop(ended));
  }
}

}  // namespace
}  // namespace tw::platform
