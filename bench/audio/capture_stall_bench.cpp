// A recording whose program is stalled (SIGSTOP) for 5, 10, 30 and 60 s against the test
// PulseAudio daemon (source scripts/test-services first): how late the markers played
// during and after the stall sit in each side's file, the silence put where the hum
// played, and the hum the file lacks. Figures, not a speed: one run of each.
#include "support/stalled_capture.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_CaptureStall(benchmark::State& state) {
  tw::platform::audio::PulseBackend probe;
  if (!probe.server_reachable()) {
    state.SkipWithError("no PulseAudio server reachable (source scripts/test-services)");
    return;
  }
  const char* sink = std::getenv("TALLYWICK_PULSE_MIC_SINK");
  for (auto _ : state) {
    tw::test::TempDir dir;
    auto r = tw::test::record_with_stall(dir.path(), CAPTURE_CHILD, static_cast<double>(state.range(0)),
                                         sink ? sink : "tw_mic_sink");
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    auto put = [&](const char* side, const tw::test::StalledSide& s) {
      const std::string p(side);
      state.counters[p + "_late_during_s"] = s.late_during.value_or(NAN);
      state.counters[p + "_late_after_s"] = s.late_after.value_or(NAN);
      state.counters[p + "_silence_s"] = s.silence;
      state.counters[p + "_lost_s"] = s.lost;
    };
    put("lb", r.loopback);
    put("mic", r.microphone);
  }
}
BENCHMARK(BM_CaptureStall)->Arg(5)->Arg(10)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
