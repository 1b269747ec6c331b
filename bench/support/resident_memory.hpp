// The process's resident memory as the benchmarks report it: a /proc/self/status counter,
// the reset of its peak, and the peak growth sampled while a piece of work runs.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace tw::bench {

// A counter of /proc/self/status in kB, by its key with the colon ("VmRSS:", "VmHWM:");
// 0 when it is not there.
inline long status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// Resets the peak resident set size (VmHWM) to the current one (Linux: clear_refs 5).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Samples the resident set every 5 ms while `work` runs; returns the peak growth in MiB.
template <typename F>
double peak_growth_mib(F&& work) {
  const long base = status_kb("VmRSS:");
  std::atomic<bool> done{false};
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done) {
      if (long now = status_kb("VmRSS:"); now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return static_cast<double>(peak - base) / 1024.0;
}

}  // namespace tw::bench
