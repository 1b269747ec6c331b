// One run's stop signal and the calling thread's run.
#include "common/run_stop.hpp"

#include "common/quit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tw::common {

namespace {
thread_local std::shared_ptr<RunStop> t_current_run;
}

bool RunStop::request() {
  std::lock_guard lock(mutex_);
  if (stopped_.load() || sealed_) return false;
  stopped_.store(true, std::memory_order_release);
  return true;
}

bool RunStop::begin() {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) return false;
  began_ = true;
  return true;
}

bool RunStop::seal() {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) return false;
  sealed_ = true;
  return true;
}

void RunStop::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

bool RunStop::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [this] { return finished_ || (!began_ && stopped_.load()); });
}

const std::shared_ptr<RunStop>& current_run() { return t_current_run; }

InRun::InRun(std::shared_ptr<RunStop> run) : previous_(std::exchange(t_current_run, std::move(run))) {}

InRun::~InRun() { t_current_run = std::move(previous_); }

bool run_stop_requested() { return t_current_run && t_current_run->requested(); }

bool stop_requested() { return quit_requested() || run_stop_requested(); }

std::string cancelled_by_stop(std::string_view what) {
  // Outside a stopped run only the quit cuts work short.
  if (quit_requested() || !run_stop_requested()) return cancelled_by_quit(what);
  return fmt::format("{} cancelled: {}", what, kRunCancelled);
}

bool sleep_unless_stopped(std::chrono::milliseconds delay, bool (*stopped)()) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace tw::common
