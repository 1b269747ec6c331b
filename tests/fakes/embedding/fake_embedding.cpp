// Fake speaker-embedding library: the ten C functions the voiceprint code resolves,
// with variants (a missing symbol, a null extractor or stream, a stream never ready, a
// null embedding). Every call is appended to the file named by FAKE_EMBEDDING_LOG; while the
// file named by FAKE_EMBEDDING_HOLD exists, the computation waits (a long one).
// The embedding has 3 values: the sum of the samples, their count and the sample rate.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Config {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct Extractor {
  int dim = 3;
};
struct Stream {
  std::vector<float> samples;
  int32_t rate = 0;
  bool finished = false;
};

void note(const std::string& line) {
  const char* path = std::getenv("FAKE_EMBEDDING_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

__attribute__((constructor)) void on_load() { note("load"); }
__attribute__((destructor)) void on_unload() { note("unload"); }

}  // namespace

EXPORT const Extractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(const Config* c) {
  note(std::string("create model=") + c->model + " threads=" + std::to_string(c->num_threads) +
       " debug=" + std::to_string(c->debug) + " provider=" + c->provider);
#ifdef FAKE_NULL_EXTRACTOR
  return nullptr;
#else
  return new Extractor();
#endif
}

EXPORT void SherpaOnnxDestroySpeakerEmbeddingExtractor(const Extractor* e) {
  note("destroy_extractor");
  delete e;
}

#ifndef FAKE_MISSING_SYMBOLS
EXPORT int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const Extractor* e) {
  note("dim");
  return e->dim;
}
#endif

EXPORT const Stream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(const Extractor*) {
  note("create_stream");
#ifdef FAKE_NULL_STREAM
  return nullptr;
#else
  return new Stream();
#endif
}

#ifndef FAKE_MISSING_SYMBOLS
EXPORT void SherpaOnnxOnlineStreamAcceptWaveform(const Stream* s, int32_t rate, const float* samples,
                                                 int32_t n) {
  auto* m = const_cast<Stream*>(s);
  m->rate = rate;
  m->samples.assign(samples, samples + n);
  std::string line = "accept rate=" + std::to_string(rate) + " n=" + std::to_string(n) + " first=";
  for (int32_t i = 0; i < n && i < 4; ++i) line += (i ? "," : "") + std::to_string(samples[i]);
  note(line);
}
#endif

EXPORT void SherpaOnnxOnlineStreamInputFinished(const Stream* s) {
  note("input_finished");
  const_cast<Stream*>(s)->finished = true;
}

EXPORT int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const Extractor*, const Stream* s) {
  note("is_ready");
#ifdef FAKE_NOT_READY
  (void)s;
  return 0;
#else
  return s->finished && !s->samples.empty() ? 1 : 0;
#endif
}

EXPORT const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const Extractor*, const Stream* s) {
  note("compute");
  if (const char* hold = std::getenv("FAKE_EMBEDDING_HOLD")) {
    while (std::FILE* f = std::fopen(hold, "r")) {
      std::fclose(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
#ifdef FAKE_NULL_EMBEDDING
  (void)s;
  return nullptr;
#else
  auto* out = new float[3];
  float sum = 0.0f;
  for (float v : s->samples) sum += v;
  out[0] = sum;
  out[1] = static_cast<float>(s->samples.size());
  out[2] = static_cast<float>(s->rate);
  return out;
#endif
}

EXPORT void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* v) {
  note("destroy_embedding");
  delete[] v;
}

EXPORT void SherpaOnnxDestroyOnlineStream(const Stream* s) {
  note("destroy_stream");
  delete s;
}
