// A run's stop and the children: every child belongs to the run of the thread that started
// it; stopping the run kills its children (run to their end or interactive) and refuses
// its later starts, and their ends count as cut short, while the children of another run,
// of no run, or of a run past its last point of return run on.
#include "platform/process/process.hpp"

#include "common/run_stop.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace tw::platform {
namespace {

// A child that runs until it is killed, started in `run`, with its pid once it has started.
struct Sleeper {
  std::future<std::expected<ProcessResult, ProcessError>> ended;
  pid_t pid = -1;
};
Sleeper sleep_in(const std::shared_ptr<common::RunStop>& run) {
  auto started = std::make_shared<std::promise<pid_t>>();
  Sleeper s;
  s.ended = std::async(std::launch::async, [run, started] {
    common::InRun in(run);
    ProcessOptions options;
    options.on_spawn = [started](pid_t pid) { started->set_value(pid); };
    return run_process({"/bin/sleep", "600"}, options);
  });
  s.pid = started->get_future().get();
  return s;
}

using test::alive;

TEST(ProcessRunStop, AStoppedRunEndsItsOwnChildrenAndStartsNoMore) {
  auto stopped = std::make_shared<common::RunStop>();
  auto other = std::make_shared<common::RunStop>();
  auto sealed = std::make_shared<common::RunStop>();
  Sleeper own = sleep_in(stopped);
  Sleeper beside = sleep_in(other);
  Sleeper past = sleep_in(sealed);
  Sleeper outside = sleep_in(nullptr);
  std::optional<ChildProcess> interactive;
  {
    common::InRun in(stopped);
    auto spawned = ChildProcess::spawn({"/bin/sleep", "600"});
    ASSERT_TRUE(spawned) << spawned.error().message;
    interactive.emplace(std::move(*spawned));
  }
  // Whatever fails below, no child outlives the case (a child still waited for is not
  // reaped, so its pid is still its own).
  struct EndChildren {
    std::vector<Sleeper*> sleepers;
    ~EndChildren() {
      for (Sleeper* s : sleepers)
        if (s->ended.valid() && s->ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
          ::kill(s->pid, SIGKILL);
    }
  } end_children{{&beside, &past, &outside}};

  ASSERT_TRUE(sealed->seal());
  EXPECT_FALSE(stop_run(*sealed));  // past its last point of return: nothing is stopped
  EXPECT_TRUE(stop_run(*stopped));
  EXPECT_FALSE(stop_run(*stopped));  // once only

  for (auto ended : {own.ended.get(), interactive->wait()}) {
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(ended->term_signal, SIGKILL);
    EXPECT_TRUE(ended->cancelled);
    EXPECT_TRUE(ended_by_stop(ended));
  }
  EXPECT_TRUE(alive(beside.pid));
  EXPECT_TRUE(alive(past.pid));
  EXPECT_TRUE(alive(outside.pid));

  // The stopped run starts nothing more; the others still start.
  {
    common::InRun in(stopped);
    auto refused_run = run_process({"/bin/true"});
    auto refused_spawn = ChildProcess::spawn({"/bin/true"});
    ASSERT_FALSE(refused_run);
    ASSERT_FALSE(refused_spawn);
    for (const ProcessError& refused : {refused_run.error(), refused_spawn.error()}) {
      EXPECT_TRUE(refused.cancelled());
      EXPECT_TRUE(refused.message.starts_with("its run was cancelled")) << refused.message;
    }
    EXPECT_TRUE(ended_by_stop(refused_run));
  }
  {
    common::InRun in(other);
    auto ran = run_process({"/bin/true"});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->success());
  }

  // The other run's child ends with its own run's end alone, and a child killed from
  // outside a stopped run failed on its own.
  EXPECT_EQ(end_run_children(*other), 1u);
  auto beside_end = beside.ended.get();
  ASSERT_TRUE(beside_end);
  EXPECT_EQ(beside_end->term_signal, SIGKILL);
  EXPECT_FALSE(beside_end->cancelled);
  ::kill(outside.pid, SIGKILL);
  EXPECT_FALSE(ended_by_stop(outside.ended.get()));
  ::kill(past.pid, SIGKILL);
  EXPECT_FALSE(ended_by_stop(past.ended.get()));
}

}  // namespace
}  // namespace tw::platform
