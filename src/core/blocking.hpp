// Hands long blocking work (flows, downloads, child processes) from a command worker to the
// application's blocking pool and waits for it, so the command workers stay free to answer.
// The work runs inside the caller's log spans and in the caller's run (common/run_stop.hpp).
#pragma once

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "core/application.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>

namespace tw::core {

// Runs `f` on the blocking pool inside the caller's log spans and returns its result.
template <typename F>
auto run_blocking(Application& app, F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(log::in_current_spans(common::in_current_run(std::move(f))));
  auto done = task->get_future();
  boost::asio::post(app.blocking(), [task] { (*task)(); });
  return done.get();
}

// run_blocking for work that cannot be stopped from outside (a library computing in
// this process): the wait ends at once when the program quits, and the answer is none;
// the work then runs on to its end and its result is dropped, so `f` must own what it
// uses. Work not yet begun when the quit came does not begin.
template <typename F>
auto run_blocking_unless_quit(Application& app, F f) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (common::quit_requested()) return std::nullopt;
  auto task = std::make_shared<std::packaged_task<std::optional<R>()>>(
      log::in_current_spans(common::in_current_run([f = std::move(f)]() mutable -> std::optional<R> {
        if (common::quit_requested()) return std::nullopt;
        return f();
      })));
  auto done = task->get_future();
  boost::asio::post(app.blocking(), [task] { (*task)(); });
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (common::quit_requested()) return std::nullopt;
  }
  return done.get();
}

// Starts `f` on the blocking pool inside the caller's log spans without waiting.
template <typename F>
void spawn_blocking(Application& app, F f) {
  boost::asio::post(app.blocking(), log::in_current_spans(common::in_current_run(std::move(f))));
}

}  // namespace tw::core
