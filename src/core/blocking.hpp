// Hands long blocking work (flows, downloads, child processes) from a command worker to the
// application's blocking pool and waits for it, so the command workers stay free to answer.
#pragma once

#include "common/log.hpp"
#include "core/application.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <type_traits>

namespace tw::core {

// Runs `f` on the blocking pool inside the caller's log spans and returns its result.
template <typename F>
auto run_blocking(Application& app, F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(log::in_current_spans(std::move(f)));
  auto done = task->get_future();
  boost::asio::post(app.blocking(), [task] { (*task)(); });
  return done.get();
}

// Starts `f` on the blocking pool inside the caller's log spans without waiting.
template <typename F>
void spawn_blocking(Application& app, F f) {
  boost::asio::post(app.blocking(), log::in_current_spans(std::move(f)));
}

}  // namespace tw::core
