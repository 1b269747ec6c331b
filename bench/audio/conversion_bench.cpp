// The conversion chain (downmix, 48 kHz → 16 kHz sinc resampling, 16-bit conversion, WAV
// writing) on one hour of 48 kHz stereo, beside `sox in.wav -r 16000 -c 1 out.wav rate -v`
// on the same file, back to back: both speeds as multiples of real time and their ratio.
#include "audio/conversion.hpp"
#include "audio/resampler.hpp"
#include "wav/wav.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 3600;

const fs::path& input_file() {
  static fs::path p = [] {
    fs::path dir = fs::temp_directory_path() / "tallywick-bench-audio";
    fs::create_directories(dir);
    fs::path in = dir / "in_1h_48k_stereo.wav";
    if (!fs::exists(in)) {
      std::string cmd = "sox -n -r 48000 -c 2 -b 16 '" + in.string() + "' synth " + std::to_string(kSeconds) +
                        " sine 300-3000 sine 440 vol 0.5";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sox could not make the input\n");
    }
    return in;
  }();
  return p;
}

// Streams the 16-bit stereo input through the chain into a 16 kHz WAV file; gives the
// number of input frames.
std::uint64_t run_chain() {
  const auto& in = input_file();
  const fs::path out = in.parent_path() / "out_chain.wav";
  std::ifstream f(in, std::ios::binary);
  f.seekg(44);
  auto rs = tw::audio::SincResampler::create(16000.0 / 48000.0);
  auto w = tw::wav::Writer::create(out);
  std::vector<std::int16_t> raw(4800 * 2);
  std::vector<float> block;
  std::vector<double> mono, resampled;
  std::uint64_t frames = 0;
  while (f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2)) || f.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(f.gcount()) / 2;
    block.resize(n);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(raw[i] / 32768.0);
    tw::audio::downmix_append(block, 2, mono);
    frames += n / 2;
    resampled.clear();
    (void)tw::audio::resample_chunks(*rs, mono, resampled);
    for (double x : resampled) (void)w->write(tw::audio::convert_to_i16(x));
  }
  resampled.clear();
  (void)tw::audio::resample_tail(*rs, mono, resampled);
  for (double x : resampled) (void)w->write(tw::audio::convert_to_i16(x));
  (void)w->finalize();
  return frames;
}

bool run_sox() {
  const auto& in = input_file();
  const fs::path out = in.parent_path() / "out_sox.wav";
  const std::string cmd = "sox '" + in.string() + "' -r 16000 -c 1 '" + out.string() + "' rate -v";
  return std::system(cmd.c_str()) == 0;
}

// Both back to back in one run, so the ratio compares like with like on a busy machine.
void BM_ChainVsSox_1h_48k_stereo(benchmark::State& state) {
  (void)input_file();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto frames = run_chain();
    const auto t1 = std::chrono::steady_clock::now();
    if (!run_sox()) state.SkipWithError("sox failed");
    const auto t2 = std::chrono::steady_clock::now();
    const double chain = std::chrono::duration<double>(t1 - t0).count();
    const double sox = std::chrono::duration<double>(t2 - t1).count();
    state.counters["audio_secs"] = static_cast<double>(frames) / 48000.0;
    state.counters["chain_x_realtime"] = kSeconds / chain;
    state.counters["sox_x_realtime"] = kSeconds / sox;
    state.counters["chain_over_sox"] = sox / chain;
  }
}
BENCHMARK(BM_ChainVsSox_1h_48k_stereo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
