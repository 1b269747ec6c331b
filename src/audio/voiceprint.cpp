// Speaker embeddings through the sherpa-onnx C library (dlopen on every call), the
// stored form of voiceprints and their cosine similarity.
#include "audio/voiceprint.hpp"

#include "audio/diarization.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <optional>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "platform/dynlib/dynlib.hpp"
#include "common/text.hpp"
#include "platform/process/process.hpp"

namespace tw::audio {
namespace {

constexpr const char* kVoiceprintTarget = "tallywick_lib::audio::voiceprint";
using records::AudioError;

// The library's extractor configuration, in its C layout.
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

using CreateExtractorFn = const void*(const SherpaOnnxSpeakerEmbeddingExtractorConfig*);
using DestroyExtractorFn = void(const void*);
using DimFn = int32_t(const void*);
using CreateStreamFn = const void*(const void*);
using AcceptWaveformFn = void(const void*, int32_t, const float*, int32_t);
using InputFinishedFn = void(const void*);
using IsReadyFn = int32_t(const void*, const void*);
using ComputeEmbeddingFn = const float*(const void*, const void*);
using DestroyEmbeddingFn = void(const float*);
using DestroyStreamFn = void(const void*);

// Resolved in this order; the first missing one is reported.
constexpr std::array<const char*, 10> kSymbols{
    "SherpaOnnxCreateSpeakerEmbeddingExtractor",
    "SherpaOnnxDestroySpeakerEmbeddingExtractor",
    "SherpaOnnxSpeakerEmbeddingExtractorDim",
    "SherpaOnnxSpeakerEmbeddingExtractorCreateStream",
    "SherpaOnnxOnlineStreamAcceptWaveform",
    "SherpaOnnxOnlineStreamInputFinished",
    "SherpaOnnxSpeakerEmbeddingExtractorIsReady",
    "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding",
    "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding",
    "SherpaOnnxDestroyOnlineStream",
};

struct Api {
  CreateExtractorFn* create_extractor;
  DestroyExtractorFn* destroy_extractor;
  DimFn* dim;
  CreateStreamFn* create_stream;
  AcceptWaveformFn* accept_waveform;
  InputFinishedFn* input_finished;
  IsReadyFn* is_ready;
  ComputeEmbeddingFn* compute_embedding;
  DestroyEmbeddingFn* destroy_embedding;
  DestroyStreamFn* destroy_stream;
};

AudioError voiceprint_failure(std::string text) { return AudioError::other(std::move(text)); }

// Inside a catch block: logs what the library threw.
void log_library_exception(const char* function) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  tw::log::warn(kVoiceprintTarget, "Speaker embedding library threw", {{"function", function}, {"error", what}});
}

// The key/value metadata of an ONNX model file (the ModelProto's metadata_props, field 14,
// each a StringStringEntryProto of key 1 and value 2), read from the protobuf wire form
// without the inference library. None when the file is not a well-formed message with a
// graph (field 7).
std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto varint = [](std::istream& is) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      int c = is.get();
      if (c == std::char_traits<char>::eof()) return std::nullopt;
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if ((c & 0x80) == 0) return v;
    }
    return std::nullopt;
  };
  // One length-delimited field's bytes, or none past the end of the file.
  auto bytes = [&](std::istream& is, uint64_t length) -> std::optional<std::string> {
    auto at = static_cast<uint64_t>(is.tellg());
    if (length > size - std::min<uint64_t>(at, size)) return std::nullopt;
    std::string out(length, '\0');
    if (!is.read(out.data(), static_cast<std::streamsize>(length))) return std::nullopt;
    return out;
  };
  // Steps over one field's value; false when the wire type is unknown or runs past the end.
  auto skip = [&](std::istream& is, uint64_t wire_type, uint64_t limit) {
    uint64_t length = 0;
    switch (wire_type) {
      case 0: return varint(is).has_value();
      case 1: length = 8; break;
      case 5: length = 4; break;
      case 2: {
        auto l = varint(is);
        if (!l) return false;
        length = *l;
        break;
      }
      default: return false;
    }
    auto at = static_cast<uint64_t>(is.tellg());
    if (at > limit || length > limit - at) return false;
    is.seekg(static_cast<std::streamoff>(length), std::ios::cur);
    return static_cast<bool>(is);
  };
  std::map<std::string, std::string> metadata;
  bool has_graph = false;
  while (in.peek() != std::char_traits<char>::eof()) {
    auto tag = varint(in);
    if (!tag) return std::nullopt;
    const uint64_t field = *tag >> 3, wire_type = *tag & 7;
    if (field == 7 && wire_type == 2) has_graph = true;
    if (field != 14 || wire_type != 2) {
      if (!skip(in, wire_type, size)) return std::nullopt;
      continue;
    }
    auto length = varint(in);
    if (!length) return std::nullopt;
    auto entry = bytes(in, *length);
    if (!entry) return std::nullopt;
    std::istringstream e(*entry);
    std::string key, value;
    while (e.peek() != std::char_traits<char>::eof()) {
      auto entry_tag = varint(e);
      if (!entry_tag) return std::nullopt;
      if ((*entry_tag >> 3) <= 2 && (*entry_tag & 7) == 2) {
        auto l = varint(e);
        if (!l || *l > entry->size()) return std::nullopt;
        std::string text(*l, '\0');
        if (!e.read(text.data(), static_cast<std::streamsize>(*l))) return std::nullopt;
        ((*entry_tag >> 3) == 1 ? key : value) = std::move(text);
      } else if (!skip(e, *entry_tag & 7, entry->size())) {
        return std::nullopt;
      }
    }
    metadata[key] = value;
  }
  if (!has_graph) return std::nullopt;
  return metadata;
}

// What the library needs in an embedding model's metadata and, missing, ends the whole
// process for (or, for the framework, crashes on): the reason, or none when all is there.
std::optional<std::string> missing_embedding_metadata(const std::map<std::string, std::string>& metadata) {
  auto value = [&](const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  const std::string framework = value("framework");
  if (framework.empty()) return "no \"framework\" in its metadata";
  std::vector<const char*> numbers;
  if (framework == "wespeaker" || framework == "3d-speaker") {
    numbers = {"output_dim", "sample_rate", "normalize_samples"};
  } else if (framework == "nemo") {
    numbers = {"output_dim", "feat_dim", "sample_rate", "window_size_ms", "window_stride_ms"};
  } else {
    return fmt::format("its framework \"{}\" is none of wespeaker, 3d-speaker, nemo", framework);
  }
  for (const char* key : numbers) {
    const std::string v = value(key);
    if (v.empty()) return fmt::format("no \"{}\" in its metadata", key);
    if (std::atoi(v.c_str()) < 0) return fmt::format("\"{}\" is {} in its metadata", key, v);
  }
  if (value("language").empty()) return "no \"language\" in its metadata";
  return std::nullopt;
}

}  // namespace

std::expected<VoiceprintAudio, AudioError> read_voiceprint_audio(const std::filesystem::path& wav_path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav_path.c_str(), SFM_READ, &info);
  if (file != nullptr && info.frames == 0) {
    // A recording cut off by a crash still has zero sizes in its header, which libsndfile
    // reads as empty: put the true sizes in (as the diarisation step does) and read again.
    sf_close(file);
    file = nullptr;
    if (repair_wav_header(wav_path)) file = sf_open(wav_path.c_str(), SFM_READ, &info);
    if (file == nullptr) file = sf_open(wav_path.c_str(), SFM_READ, &info);
  }
  if (file == nullptr) {
    return std::unexpected(voiceprint_failure(fmt::format("Failed to open WAV file {}: {}", wav_path.string(),
                                            sf_strerror(nullptr))));
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
    return std::unexpected(
        voiceprint_failure(fmt::format("Failed to open WAV file {}: not a WAV file", wav_path.string())));
  }
  VoiceprintAudio audio;
  audio.sample_rate = info.samplerate;
  const int sub = info.format & SF_FORMAT_SUBMASK;
  // libsndfile's float reading divides 16-bit values by 32768 and unsigned 8-bit values,
  // less 128, by 128, and passes 32-bit floats through. Any other width delivers nothing.
  if ((sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_FLOAT) &&
      info.channels > 0) {
    std::vector<float> frames(static_cast<size_t>(info.channels) * 65536);
    for (;;) {
      sf_count_t got = sf_readf_float(file, frames.data(), 65536);
      if (got <= 0) break;
      for (sf_count_t i = 0; i < got; ++i) {
        audio.samples.push_back(frames[static_cast<size_t>(i) * static_cast<size_t>(info.channels)]);
      }
    }
  }
  return audio;
}

std::expected<std::filesystem::path, AudioError> embedding_model(const std::filesystem::path& models_dir) {
  auto model_path = models_dir / "diarization" / "embedding.onnx";
  if (!path_exists(model_path)) {
    return std::unexpected(voiceprint_failure(fmt::format(
        "Embedding model not found at {}. Download diarization models first.", model_path.string())));
  }
  return model_path;
}

namespace {

// The sample at `secs` into a file of `count` samples at `rate`, within [0, count].
std::size_t sample_at(double secs, int32_t rate, std::size_t count) {
  const double index = secs * static_cast<double>(rate);
  if (!(index > 0.0)) return 0;
  if (index >= static_cast<double>(count)) return count;
  return static_cast<std::size_t>(std::llround(index));
}

}  // namespace

std::expected<VoiceprintAudio, AudioError> read_speech(std::span<const SpeechSource> sources) {
  VoiceprintAudio out;
  for (const SpeechSource& source : sources) {
    auto audio = read_voiceprint_audio(source.wav);
    if (!audio) return std::unexpected(audio.error());
    if (out.sample_rate != 0 && audio->sample_rate != out.sample_rate) {
      return std::unexpected(voiceprint_failure(fmt::format(
          "The recording's files have different sample rates ({} Hz and {} Hz), so their speech cannot be joined.",
          out.sample_rate, audio->sample_rate)));
    }
    out.sample_rate = audio->sample_rate;
    std::vector<SpeechSpan> spans = source.spans;
    std::sort(spans.begin(), spans.end(),
              [](const SpeechSpan& a, const SpeechSpan& b) { return a.start_secs < b.start_secs; });
    std::size_t taken_to = 0;  // a later span takes only what an earlier one did not
    for (const SpeechSpan& span : spans) {
      const std::size_t count = audio->samples.size();
      const std::size_t from = std::max(sample_at(span.start_secs, audio->sample_rate, count), taken_to);
      const std::size_t to = sample_at(span.end_secs, audio->sample_rate, count);
      if (to <= from) continue;
      out.samples.insert(out.samples.end(), audio->samples.begin() + static_cast<std::ptrdiff_t>(from),
                         audio->samples.begin() + static_cast<std::ptrdiff_t>(to));
      taken_to = to;
    }
  }
  return out;
}

std::expected<std::vector<float>, AudioError> extract_embedding_from_wav(
    const std::filesystem::path& wav_path, const std::filesystem::path& models_dir,
    const std::filesystem::path& lib_dir) {
  if (auto model = embedding_model(models_dir); !model) return std::unexpected(model.error());
  auto audio = read_voiceprint_audio(wav_path);
  if (!audio) return std::unexpected(audio.error());
  return extract_embedding(*audio, models_dir, lib_dir);
}

std::expected<std::vector<float>, AudioError> extract_embedding(const VoiceprintAudio& audio,
                                                               const std::filesystem::path& models_dir,
                                                               const std::filesystem::path& lib_dir) {
  auto model_path_checked = embedding_model(models_dir);
  if (!model_path_checked) return std::unexpected(model_path_checked.error());
  const std::filesystem::path& model_path = *model_path_checked;
  if (audio.samples.empty()) return std::unexpected(voiceprint_failure("WAV file contains no audio samples"));
  const auto& samples = audio.samples;
  tw::log::info(kVoiceprintTarget, "Extracting speaker embedding from WAV",
                {{"samples", samples.size()},
                 {"sample_rate", audio.sample_rate},
                 {"duration_secs", static_cast<float>(samples.size()) /
                                       static_cast<float>(std::max(audio.sample_rate, 1))}});

  const auto lib_path = lib_dir / kEmbeddingLibraryName;
  if (!path_exists(lib_path)) {
    return std::unexpected(voiceprint_failure(fmt::format("{} not found at {}. Download diarization models first.",
                                            kEmbeddingLibraryName, lib_path.string())));
  }
  auto lib = platform::DynamicLibrary::open(lib_path);
  if (!lib) {
    std::string why = lib.error().empty() ? "dlopen failed, but system did not report the error"
                                          : lib.error();
    return std::unexpected(voiceprint_failure(fmt::format("Failed to load {}: {}", kEmbeddingLibraryName, why)));
  }

  std::array<void*, kSymbols.size()> resolved{};
  for (size_t i = 0; i < kSymbols.size(); ++i) {
    auto sym = lib->symbol(kSymbols[i]);
    if (!sym) {
      std::string why = sym.error().empty() ? "dlsym failed, but system did not report the error"
                                            : sym.error();
      return std::unexpected(voiceprint_failure(fmt::format("Missing symbol {}: {}", kSymbols[i], why)));
    }
    resolved[i] = *sym;
  }
  Api api{reinterpret_cast<CreateExtractorFn*>(resolved[0]),
          reinterpret_cast<DestroyExtractorFn*>(resolved[1]),
          reinterpret_cast<DimFn*>(resolved[2]),
          reinterpret_cast<CreateStreamFn*>(resolved[3]),
          reinterpret_cast<AcceptWaveformFn*>(resolved[4]),
          reinterpret_cast<InputFinishedFn*>(resolved[5]),
          reinterpret_cast<IsReadyFn*>(resolved[6]),
          reinterpret_cast<ComputeEmbeddingFn*>(resolved[7]),
          reinterpret_cast<DestroyEmbeddingFn*>(resolved[8]),
          reinterpret_cast<DestroyStreamFn*>(resolved[9])};

  const std::string model = model_path.string();
  if (text::utf8_lossy(model) != model) {
    return std::unexpected(voiceprint_failure("Model path contains invalid UTF-8"));
  }
  if (auto nul = model.find('\0'); nul != std::string::npos) {
    return std::unexpected(voiceprint_failure(fmt::format(
        "Model path contains null byte: nul byte found in provided data at position: {}", nul)));
  }
  // A model the library cannot take ends or crashes the whole process inside it, where no
  // failure can be caught: its metadata is checked first. A file that is no model at all
  // is left to the library, which refuses it.
  if (auto metadata = read_onnx_metadata(model_path)) {
    if (auto why = missing_embedding_metadata(*metadata)) {
      return std::unexpected(voiceprint_failure(
          fmt::format("Embedding model {} is not a speaker-embedding model: {}", model_path.string(), *why)));
    }
  }
  const std::string provider = "cpu";
  SherpaOnnxSpeakerEmbeddingExtractorConfig config{model.c_str(), 2, 0, provider.c_str()};
  // The library lets exceptions out of its C functions when the model cannot be parsed or
  // run (a cut-off download, a model for other features). Left alone they would end the
  // process; they are the library's failure to create the extractor or the embedding.
  const void* extractor = nullptr;
  try {
    extractor = api.create_extractor(&config);
  } catch (...) {
    log_library_exception("SherpaOnnxCreateSpeakerEmbeddingExtractor");
  }
  if (extractor == nullptr) {
    return std::unexpected(voiceprint_failure("SherpaOnnxCreateSpeakerEmbeddingExtractor returned null. Check model file."));
  }
  // From here the extractor is destroyed on every path, before the library is unloaded.
  struct ExtractorGuard {
    const Api& api;
    const void* extractor;
    ~ExtractorGuard() { api.destroy_extractor(extractor); }
  } extractor_guard{api, extractor};

  const int32_t dim = api.dim(extractor);
  tw::log::info(kVoiceprintTarget, "Speaker embedding extractor loaded (NeMo TitaNet)", {{"dim", dim}});
  if (samples.empty()) return std::unexpected(voiceprint_failure("Cannot extract embedding from empty audio"));

  const void* stream = api.create_stream(extractor);
  if (stream == nullptr) return std::unexpected(voiceprint_failure("Failed to create speaker embedding stream"));
  api.accept_waveform(stream, audio.sample_rate, samples.data(),
                      static_cast<int32_t>(std::min<size_t>(samples.size(), std::numeric_limits<int32_t>::max())));
  api.input_finished(stream);
  if (api.is_ready(extractor, stream) == 0) {
    api.destroy_stream(stream);
    return std::unexpected(voiceprint_failure("Not enough audio to compute speaker embedding (need at least ~0.5s)"));
  }
  const float* computed = nullptr;
  try {
    computed = api.compute_embedding(extractor, stream);
  } catch (...) {
    log_library_exception("SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding");
  }
  if (computed == nullptr) {
    api.destroy_stream(stream);
    return std::unexpected(voiceprint_failure("SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding returned null"));
  }
  std::vector<float> embedding(computed, computed + std::max(dim, 0));
  api.destroy_embedding(computed);
  api.destroy_stream(stream);
  return embedding;
}

std::expected<std::vector<float>, AudioError> embedding_from_blob(std::span<const uint8_t> blob) {
  if (blob.size() % 4 != 0) return std::unexpected(voiceprint_failure("Invalid embedding blob: length not multiple of 4"));
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = blob.data() + 4 * i;
    uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<uint8_t> embedding_to_blob(std::span<const float> embedding) {
  std::vector<uint8_t> out;
  out.reserve(embedding.size() * 4);
  for (float v : embedding) {
    auto bits = std::bit_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  return out;
}

std::expected<float, AudioError> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::unexpected(voiceprint_failure("Embedding dimensions must match"));
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  const float eps = std::numeric_limits<float>::epsilon();
  if (na < eps || nb < eps) return 0.0f;
  return dot / (na * nb);
}

}  // namespace tw::audio
