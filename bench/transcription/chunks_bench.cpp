// Chunk plan and chunk files of a three-hour 16 kHz recording, against reading the
// recording once: wall time and bytes read from the recording.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "transcription/chunks.hpp"
#include "wav/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw::transcription;

constexpr uint64_t kSamples = 3ull * 3600 * 16000;  // three hours

struct Fixture {
  fs::path dir;
  fs::path wav;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tallywick-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    wav = dir / "three_hours.wav";
    auto w = tw::wav::Writer::create(wav, tw::wav::kBulkFile);
    for (uint64_t i = 0; i < kSamples; ++i) (void)w->write(static_cast<int16_t>((i * 7919) % 65536 - 32768));
    (void)w->finalize();
    fs::create_directories(dir / "chunks");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlanAndWriteAllChunks(benchmark::State& state) {
  auto& f = fixture();
  uint64_t bytes = 0, chunks = 0;
  for (auto _ : state) {
    bytes = 0;
    auto plan = plan_audio_chunks(f.wav);
    if (!plan || !*plan) {
      state.SkipWithError("no plan");
      return;
    }
    chunks = (*plan)->size();
    for (const auto& c : **plan) {
      uint64_t read = 0;
      auto out = write_chunk_wav_counted(f.wav, c, f.dir / "chunks", &read);
      if (!out) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      bytes += read;
    }
  }
  // Reading every chunk from the start of the file instead would read the header and
  // all samples up to each chunk's end.
  uint64_t from_start = 0;
  for (const auto& c : chunk_plan_for(kSamples)) from_start += 44 + c.end_sample * 2;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["MB_read"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB_read_if_read_from_start"] = static_cast<double>(from_start) / 1e6;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(f.wav)) / 1e6;
}
BENCHMARK(BM_PlanAndWriteAllChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFileOnce(benchmark::State& state) {
  auto& f = fixture();
  uint64_t bytes = 0;
  std::vector<float> buf(1 << 20);
  for (auto _ : state) {
    auto r = tw::wav::Reader::open(f.wav);
    uint64_t total = 0;
    for (;;) {
      auto got = r->read(buf);
      if (!got || *got == 0) break;
      total += *got;
    }
    benchmark::DoNotOptimize(total);
    bytes = r->bytes_read();
  }
  state.counters["MB_read"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
