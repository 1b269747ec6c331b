// One run's own stop signal beside the program's quit (common/quit.hpp). A long job that the
// user may call off (a processing run of a meeting) carries one; every thread that works
// for the job (the blocking pool's, its step and chunk workers) runs in it, and every check
// of the quit during the job honours it too (stop_requested). The child processes started
// in a run are ended with it (platform::stop_run), and the HTTP transfers made in it stop.
// A job that a stop cut short stores nothing half-made, as after the quit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tw::common {

class RunStop {
 public:
  // Stops the run, unless it has passed the point from which it only finishes (seal);
  // true when this call stopped it (false when it was stopped or sealed already).
  bool request();
  bool requested() const { return stopped_.load(std::memory_order_acquire); }

  // The run's work begins (it was waiting for a worker until now); false when it was
  // stopped before, and then it begins nothing.
  bool begin();
  // The run is past its last point of return (it removes what it replaced, tells that it is
  // done): later stops are refused. False when it was stopped before.
  bool seal();
  // The run's work is over, whichever way it ended: wakes wait_finished.
  void finish();
  // True once the run's work is over, or when it never began and never will (stopped
  // first); waits at most `limit` for a run that began.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
  bool began_ = false;
  bool sealed_ = false;
  bool finished_ = false;
  std::atomic<bool> stopped_{false};
};

// The run the calling thread works for; null outside every run.
const std::shared_ptr<RunStop>& current_run();

// Makes `run` the calling thread's run while it lives; the run before comes back after.
class InRun {
 public:
  explicit InRun(std::shared_ptr<RunStop> run);
  ~InRun();
  InRun(const InRun&) = delete;
  InRun& operator=(const InRun&) = delete;

 private:
  std::shared_ptr<RunStop> previous_;
};

// The quit, or the stop of the calling thread's run: what every long job checks.
bool stop_requested();
// Only the stop of the calling thread's run (false outside runs and at the quit alone).
bool run_stop_requested();

// `f` wrapped so that it runs in the caller's run on whichever thread calls it.
template <typename F>
auto in_current_run(F f) {
  return [run = current_run(), f = std::move(f)]<typename... A>(A&&... args) mutable -> decltype(auto) {
    InRun in(run);
    return f(std::forward<A>(args)...);
  };
}

// How a run's stop is named in the texts of what it cut short.
inline constexpr std::string_view kRunCancelled = "its run was cancelled";

// What a job or child run cut short reports, by the calling thread's state: "<what>
// cancelled: its run was cancelled" in a stopped run (and no quit), else "<what> cancelled:
// the program is quitting".
std::string cancelled_by_stop(std::string_view what);

// Waits `delay` in short slices, so that `stopped` (by default the quit or the stop of the
// calling thread's run) ends the wait at once; false when it did.
bool sleep_unless_stopped(std::chrono::milliseconds delay, bool (*stopped)() = stop_requested);

}  // namespace tw::common
