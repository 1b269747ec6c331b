// The full processing flow over a generated one-hour two-source meeting with the fake
// recogniser spending a fixed CPU time per second of audio, at parallelChunks 1 and 4:
// wall time, the speed-up of 4 over 1, and the peak resident memory of the flow. With a
// recogniser that spends nothing (cpuMsPerAudioSecond 0), what is left is the flow's own
// work around the recognition: chunk writing, the recogniser runs' start and reading,
// merging, speaker assignment, saving and the recap.
#include "core/app_state.hpp"
#include "pipeline/flows.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "support/recording.hpp"
#include "support/resident_memory.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kMeetingSecs = 3600.0;

using tw::bench::reset_peak_rss;
using tw::bench::status_kb;

// Microphone in the even 10-second windows, loopback in the odd ones, the mix of both.
void write_meeting(const fs::path& mixed) {
  const auto n = static_cast<uint64_t>(kMeetingSecs * tw::wav::kSampleRate);
  const auto stem = mixed.stem().string();
  auto mic_turn = [](uint64_t k) { return (k / 160000) % 2 == 0; };
  auto wave = [](uint64_t k) { return tw::bench::square_sample(k, 8000); };
  const bool written =
      tw::bench::write_recording_samples(mixed, n, wave) &&
      tw::bench::write_recording_samples(mixed.parent_path() / (stem + "_mic.wav"), n,
                                         [&](uint64_t k) { return mic_turn(k) ? wave(k) : int16_t{0}; }) &&
      tw::bench::write_recording_samples(mixed.parent_path() / (stem + "_lb.wav"), n,
                                         [&](uint64_t k) { return mic_turn(k) ? int16_t{0} : wave(k); });
  if (!written) throw std::runtime_error("meeting recording");
}

struct Setup {
  fs::path root;
  std::unique_ptr<tw::core::AppState> state;
  int64_t meeting_id = 0;

  Setup() {
    root = fs::temp_directory_path() / "tallywick-bench-flow";
    fs::remove_all(root);
    const auto data = root / "data";
    auto built = tw::core::new_app_state(data, {});
    if (!built) throw std::runtime_error(built.error().message());
    state = std::move(built->state);
    fs::create_symlink(FAKE_WHISPER_CLI, data / "bin" / "whisper-cli");
    std::ofstream(data / "models" / "ggml-small.en-q5_1.bin") << "model";
    fs::create_directories(data / "audio");
    const auto mixed = data / "audio" / "meeting_bench.wav";
    write_meeting(mixed);
    auto id = tw::storage::create_meeting(*state->db, "Meeting 2024-05-02 10:00", "2024-05-02T10:00:00Z");
    (void)tw::storage::finish_meeting(*state->db, *id, "2024-05-02T11:00:00Z", kMeetingSecs, mixed.string());
    meeting_id = *id;
    ::setenv("OSTREVIN_API_BASE", "http://127.0.0.1:9/api", 1);
  }
  ~Setup() {
    state.reset();
    fs::remove_all(root);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double g_sequential_secs = 0.0;

void BM_FullFlow_OneHourTwoSource(benchmark::State& bench) {
  auto& s = setup();
  const auto parallel = static_cast<uint8_t>(bench.range(0));
  // CPU milliseconds the fake recogniser burns per second of audio it is given.
  const auto cpu_ms = bench.range(1);
  ::setenv("FAKE_WHISPER_CPU_MS_PER_SEC", std::to_string(cpu_ms).c_str(), 1);
  auto settings = tw::storage::load_settings(*s.state->db);
  settings->parallel_chunks = parallel;
  (void)tw::storage::save_settings(*s.state->db, *settings);

  double wall = 0.0;
  long peak_above_start_kb = 0;
  for (auto _ : bench) {
    reset_peak_rss();
    const long start_kb = status_kb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    auto result = tw::pipeline::process_meeting_flow(*s.state, s.meeting_id, {});
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak_above_start_kb = status_kb("VmHWM:") - start_kb;
    if (!result || result->status != "completed") {
      static std::string why;
      why = result ? "status " + result->status : result.error().message();
      bench.SkipWithError(why.c_str());
      return;
    }
  }
  if (parallel == 1) g_sequential_secs = wall;
  bench.counters["wall_s"] = wall;
  if (cpu_ms == 0) bench.counters["without_recognition_s"] = wall;
  bench.counters["peak_rss_above_start_MB"] = static_cast<double>(peak_above_start_kb) / 1024.0;
  bench.counters["peak_rss_MB"] = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
  if (parallel != 1 && g_sequential_secs > 0.0) bench.counters["speedup_vs_1"] = g_sequential_secs / wall;
}

BENCHMARK(BM_FullFlow_OneHourTwoSource)
    ->ArgNames({"parallelChunks", "cpuMsPerAudioSecond"})
    ->Args({1, 3})
    ->Args({4, 3})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
