// An imported file's own decode to the recording form (16 kHz mono 16-bit WAV) for MP3, Ogg
// Vorbis and FLAC (ten minutes of 44.1 kHz stereo each, made with sox), in one run beside
// `sox in -r 16000 -c 1 -b 16 out.wav` on the same file: each one's CPU seconds and their
// ratio.
#include "audio/audio_file.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 600;
const char* const kFormats[] = {"mp3", "ogg", "flac"};

fs::path folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "tallywick-bench-import";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& input(const std::string& format) {
  static std::vector<std::pair<std::string, fs::path>> made;
  for (const auto& [f, p] : made)
    if (f == format) return p;
  const fs::path in = folder() / ("in_10min_44k_stereo." + format);
  if (!fs::exists(in)) {
    // Two voices' worth of changing tones and a little noise, so every codec has work.
    const std::string cmd = "sox -n -r 44100 -c 2 '" + in.string() + "' synth " + std::to_string(kSeconds) +
                            " sine 200-3000 sine 300-1200 synth pinknoise mix vol 0.4 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sox could not make the %s input\n", format.c_str());
  }
  made.emplace_back(format, in);
  return made.back().second;
}

double cpu_secs_self() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_secs_children() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Arg 0: the format. Each iteration runs the program's conversion and sox, one after the
// other, so the ratio compares like with like on a busy machine.
void BM_ImportDecodeVsSox(benchmark::State& state) {
  const std::string format = kFormats[state.range(0)];
  const fs::path& in = input(format);
  const fs::path program_out = folder() / ("out_program_" + format + ".wav");
  const fs::path sox_out = folder() / ("out_sox_" + format + ".wav");
  const std::string sox = "sox '" + in.string() + "' -r 16000 -c 1 -b 16 '" + sox_out.string() + "'";
  double program = 0, by_sox = 0;
  for (auto _ : state) {
    const double t0 = cpu_secs_self();
    if (!tw::audio::convert_to_recording_format(in, program_out)) state.SkipWithError("conversion failed");
    const double t1 = cpu_secs_self();
    const double c0 = cpu_secs_children();
    if (std::system(sox.c_str()) != 0) state.SkipWithError("sox failed");
    const double c1 = cpu_secs_children();
    program += t1 - t0;
    by_sox += c1 - c0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["program_cpu_s"] = program / n;
  state.counters["sox_cpu_s"] = by_sox / n;
  state.counters["program_over_sox"] = program / by_sox;
  state.SetLabel(format);
}
BENCHMARK(BM_ImportDecodeVsSox)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
