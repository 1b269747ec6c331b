// A simulated two-hour dual capture (48 kHz stereo loopback, 48 kHz mono microphone)
// through the scripted backend at full speed; reports the peak resident memory above the
// start, which must stay flat (under 64 MB).
#include "audio/capture.hpp"
#include "platform/audio/fake_backend.hpp"
#include "support/resident_memory.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;

pa::FakeDevice tone(std::string name, std::uint16_t channels, double freq, int seconds) {
  pa::FakeDevice d;
  d.name = std::move(name);
  d.config = pa::StreamConfig{channels, 48000, "f32", 0};
  d.generator_period = std::chrono::milliseconds(10);
  const std::uint64_t blocks = static_cast<std::uint64_t>(seconds) * 100;
  d.generator = [=](std::uint64_t i, std::vector<float>& out) {
    if (i >= blocks) return false;
    out.resize(480 * channels);
    for (std::size_t f = 0; f < 480; ++f) {
      const float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i * 480 + f) / 48000.0));
      for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return true;
  };
  return d;
}

void BM_DualCapture_2h_PeakMemory(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / "tallywick-bench-dual";
  fs::create_directories(dir);
  for (auto _ : state) {
    auto backend = std::make_shared<pa::FakeBackend>();
    backend->output = tone("sink", 2, 1000.0, seconds);
    backend->input = tone("mic", 1, 440.0, seconds);
    std::atomic<bool> running{true};
    auto* b = backend.get();
    backend->set_sleep_hook([b, &running, seconds] {
      if (b->elapsed() >= std::chrono::seconds(seconds) + std::chrono::milliseconds(100)) running = false;
    });
    tw::audio::CaptureEnv env{backend, [b] { return b->now(); }, [b](std::chrono::milliseconds d) { b->sleep(d); }};
    const long start_kb = tw::bench::status_kb("VmRSS:");
    // Nobody reads the VAD ring here: it fills once (1 MB) and then drops, as in a session
    // whose detection is slower than the capture.
    auto [prod, cons] = tw::audio::new_vad_ring_buffer();
    auto r = tw::audio::run_dual_capture_thread(env, dir / "dual.wav", running, prod);
    const long peak_kb = tw::bench::status_kb("VmHWM:");
    if (!r) state.SkipWithError("capture failed");
    state.counters["recorded_secs"] = r ? static_cast<double>(*r) / 16000.0 : 0.0;
    state.counters["peak_above_start_MB"] = static_cast<double>(peak_kb - start_kb) / 1024.0;
    state.counters["x_realtime"] = 0;  // set below from the wall time
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_DualCapture_2h_PeakMemory)->Arg(7200)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
