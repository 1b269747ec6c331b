// The worker bridge of the processing flows: one short-lived thread per step, joined
// before the flow goes on, so the step may borrow the flow's data. The thread works in the
// flow's run, so the run's stop reaches what the step starts.
#pragma once

#include "common/run_stop.hpp"

#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <thread>

namespace tw::pipeline {

template <typename F>
auto run_on_worker(F&& work) -> std::expected<decltype(work()), WorkerFailure> {
  using R = decltype(work());
  std::optional<R> answer;
  bool panicked = false;
  try {
    std::thread worker([&, run = common::current_run()] {
      common::InRun in(run);
      try {
        answer.emplace(work());
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return std::unexpected(WorkerFailure::NotStarted);
  }
  if (panicked || !answer) return std::unexpected(WorkerFailure::Panicked);
  return std::move(*answer);
}

}  // namespace tw::pipeline
