// The tests' sherpa-onnx-offline-speaker-diarization: the toolkit program's command line
// and output on the real offline diarisation pipeline of libsherpa-onnx-c-api.so, which
// it loads at run time from its own folder (where the diarisation download puts the
// program and its libraries).
//
// Standard output: the configuration line, "Started", then one "start -- end speaker_NN"
// line per segment sorted by start. Progress and timing go to standard error. Exit 0
// also when no segment is found; 255 for whatever the toolkit's program refuses.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>

#include "support/diarization_command_line.hpp"

namespace {

namespace dz = tw::test::diarization;

// The library's C layouts (sherpa-onnx c-api.h).
struct PyannoteConfig {
  const char* model;
};
struct SegmentationConfig {
  PyannoteConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct EmbeddingConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct ClusteringConfig {
  int32_t num_clusters;
  float threshold;
};
struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct Wave {
  const float* samples;
  int32_t sample_rate;
  int32_t num_samples;
};
struct Segment {
  float start;
  float end;
  int32_t speaker;
};
using ProgressFn = int32_t (*)(int32_t, int32_t, void*);

struct Api {
  const void* (*create)(const DiarizationConfig*);
  void (*destroy)(const void*);
  int32_t (*sample_rate)(const void*);
  const void* (*process)(const void*, const float*, int32_t, ProgressFn, void*);
  int32_t (*num_segments)(const void*);
  const Segment* (*sort_by_start)(const void*);
  void (*destroy_segments)(const Segment*);
  void (*destroy_result)(const void*);
  const Wave* (*read_wave)(const char*);
  void (*free_wave)(const Wave*);
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << "\n";
  std::exit(dz::kRefused);
}

std::filesystem::path own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fail("Cannot find the program's own folder: " + ec.message());
  return exe.parent_path();
}

template <typename Fn>
void resolve(void* lib, const char* name, Fn& out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) fail(std::string("Missing symbol ") + name + " in libsherpa-onnx-c-api.so");
  out = reinterpret_cast<Fn>(sym);
}

Api load_library() {
  const auto path = own_folder() / "libsherpa-onnx-c-api.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    fail("Failed to load " + path.string() + ": " + (why ? why : "unknown error"));
  }
  // The library stays loaded until the process ends, as a linked one would.
  Api api{};
  resolve(lib, "SherpaOnnxCreateOfflineSpeakerDiarization", api.create);
  resolve(lib, "SherpaOnnxDestroyOfflineSpeakerDiarization", api.destroy);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", api.sample_rate);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback", api.process);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", api.num_segments);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", api.sort_by_start);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", api.destroy_segments);
  resolve(lib, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", api.destroy_result);
  resolve(lib, "SherpaOnnxReadWave", api.read_wave);
  resolve(lib, "SherpaOnnxFreeWave", api.free_wave);
  return api;
}

// The library's C configuration reads a 0 as "the default" (a threshold of 0 becomes 0.5,
// no minimum duration becomes 0.3 s or 0.5 s), while the toolkit's program takes the
// value as given. The smallest positive float keeps what 0 means there: no segment is
// that short, no gap that narrow, and only identical embeddings are that close.
float as_given(float v) { return v == 0.0f ? std::numeric_limits<float>::denorm_min() : v; }

int32_t report_progress(int32_t done, int32_t total, void*) {
  std::fprintf(stderr, "progress %.2f%%\n", total > 0 ? 100.0 * done / total : 100.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const dz::Options options = dz::parse(argc, argv);
  std::cout << dz::config_line(options) << std::endl;
  dz::validate(options);
  const std::string wav = dz::wave_file(options);

  const Api api = load_library();
  DiarizationConfig config{};
  config.segmentation = {{options.segmentation_model.c_str()},
                         options.segmentation_threads,
                         options.segmentation_debug ? 1 : 0,
                         options.segmentation_provider.c_str()};
  // An embedding thread count of 0 (the inference runtime's own choice in the toolkit's
  // program) becomes 1 here; it changes only the speed.
  config.embedding = {options.embedding_model.c_str(), options.embedding_threads,
                      options.embedding_debug ? 1 : 0, options.embedding_provider.c_str()};
  // A count of 0 or less means "use the threshold" in both readings.
  config.clustering = {options.num_clusters, as_given(options.cluster_threshold)};
  config.min_duration_on = as_given(options.min_duration_on);
  config.min_duration_off = as_given(options.min_duration_off);

  const void* sd = api.create(&config);
  if (sd == nullptr) fail("Errors in config!");

  std::cout << "Started" << std::endl;
  const auto begin = std::chrono::steady_clock::now();
  const Wave* wave = api.read_wave(wav.c_str());
  if (wave == nullptr) fail("Failed to read " + wav);
  const int32_t expected_rate = api.sample_rate(sd);
  if (wave->sample_rate != expected_rate) {
    fail("Expect sample rate " + std::to_string(expected_rate) + ". Given: " + std::to_string(wave->sample_rate));
  }
  const float duration = static_cast<float>(wave->num_samples) / static_cast<float>(wave->sample_rate);

  const void* result = api.process(sd, wave->samples, wave->num_samples, report_progress, nullptr);
  const int32_t count = api.num_segments(result);
  if (count > 0) {
    const Segment* segments = api.sort_by_start(result);
    for (int32_t i = 0; i < count; ++i) {
      std::printf("%.3f -- %.3f speaker_%02d\n", segments[i].start, segments[i].end, segments[i].speaker);
    }
    api.destroy_segments(segments);
  }
  std::fflush(stdout);
  api.destroy_result(result);
  api.free_wave(wave);
  api.destroy(sd);

  const float elapsed =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - begin).count();
  std::fprintf(stderr, "Duration : %.3f s\n", duration);
  std::fprintf(stderr, "Elapsed seconds: %.3f s\n", elapsed);
  std::fprintf(stderr, "Real time factor (RTF): %.3f / %.3f = %.3f\n", elapsed, duration,
               duration > 0 ? elapsed / duration : 0.0f);
  return 0;
}
