// Voiceprints through the real sherpa-onnx speaker-embedding library and small generated
// models: the configuration and the call order the library needs, what reaches it, the
// embeddings of real speech, and the models and inputs it refuses.
#include "audio/voiceprint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "support/embedding_library.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tw::audio {
namespace {

namespace fs = std::filesystem;
namespace emb = tw::test::embedding;

// A 16-bit WAV file of `frames` frames of a 440 Hz tone (the same sample in every channel).
fs::path tone(const fs::path& path, uint32_t rate, uint16_t channels, int frames) {
  return tw::test::write_generated_wav(path, tw::test::WavLayout{.rate = rate, .channels = channels},
                                       static_cast<std::uint64_t>(frames) * channels, [&](std::uint64_t i) {
                                         const auto frame = static_cast<int>(i / channels);
                                         return static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * frame / rate));
                                       });
}

float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  auto s = cosine_similarity(a, b);
  EXPECT_TRUE(s.has_value());
  return s.value_or(0.0f);
}

class RealEmbeddingLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_EMBEDDING_LIBRARY();
    emb::install_library(bin_);
    emb::write_models(generated_);
    use("voice.onnx");
  }
  void use(const char* model) { emb::use_model(generated_ / model, models_); }
  auto extract(const fs::path& wav) { return extract_embedding_from_wav(wav, models_, bin_); }
  fs::path speech(const char* name, const char* voice, const char* text) {
    const fs::path out = dir_ / "speech" / name;
    test::tools::speak(out, text, {.voice = voice});
    return out;
  }
  fs::path model_path() const { return models_ / "diarization" / "embedding.onnx"; }

  tw::test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path models_ = dir_ / "models";
  fs::path generated_ = dir_ / "generated";
};

TEST_F(RealEmbeddingLibrary, GeneratedModelGivesAnEmbeddingOfItsDimensionTheSameEachTime) {
  const auto wav = speech("a1.wav", emb::kVoiceA, emb::kSentence1);
  tw::test::LogCapture logs;
  auto first = extract(wav);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), static_cast<size_t>(emb::kVoiceDim));
  float norm = 0.0f;
  for (float v : *first) {
    ASSERT_TRUE(std::isfinite(v));
    norm += v * v;
  }
  EXPECT_GT(norm, 0.0f);
  auto loaded = logs.find(log::Level::Info, "Speaker embedding extractor loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("dim"), std::to_string(emb::kVoiceDim));

  auto second = extract(wav);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(std::memcmp(first->data(), second->data(), first->size() * sizeof(float)), 0);
}

TEST_F(RealEmbeddingLibrary, DifferentVoicesGiveDifferentEmbeddings) {
  auto a1 = extract(speech("a1.wav", emb::kVoiceA, emb::kSentence1));
  auto a2 = extract(speech("a2.wav", emb::kVoiceA, emb::kSentence2));
  auto b1 = extract(speech("b1.wav", emb::kVoiceB, emb::kSentence1));
  ASSERT_TRUE(a1 && a2 && b1);
  // The same voice saying something else stays close; another voice saying the same
  // words does not.
  EXPECT_GT(similarity(*a1, *a2), 0.9f);
  EXPECT_LT(similarity(*a1, *b1), 0.8f);
}

// The frame-counting model answers [frames, bins]: the library makes one 80-bin frame per
// 10 ms of 16 kHz audio, the last partial ones only once the input is marked finished, and
// converts other rates itself. So the count shows how many samples arrived, at which rate,
// and that the input was finished before the embedding was asked for.
TEST_F(RealEmbeddingLibrary, EverySampleReachesTheLibraryAtTheFilesOwnRate) {
  use("frames.onnx");
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    int frames;
    float expected;
  };
  for (const auto& c : std::vector<Case>{{"one second at 16 kHz", 16000, 1, 16000, 100},
                                         {"with a tail the finished input flushes", 16000, 1, 16080, 101},
                                         {"one second at 8 kHz", 8000, 1, 8000, 100},
                                         {"stereo: the left channel only", 16000, 2, 16000, 100}}) {
    auto e = extract(tone(dir_ / "tone.wav", c.rate, c.channels, c.frames));
    ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().message();
    EXPECT_EQ(*e, (std::vector<float>{c.expected, 80.0f})) << c.name;
  }
}

// A Unix socket in place of the model: it exists, but the library cannot open it, which
// is how it sees a model file it cannot read (as root, no file is unreadable).
void bind_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  close(fd);
}

TEST_F(RealEmbeddingLibrary, ModelsAndInputsTheLibraryRefusesGiveTheirFailures) {
  const auto wav = speech("a1.wav", emb::kVoiceA, emb::kSentence1);
  const std::string no_extractor = "SherpaOnnxCreateSpeakerEmbeddingExtractor returned null. Check model file.";
  auto not_embedding = [&](const std::string& why) {
    return "Embedding model " + model_path().string() + " is not a speaker-embedding model: " + why;
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path wav;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a model the library cannot open", [&] { bind_socket(model_path()); }, wav, no_extractor},
      {"a file that is no model (a cut-off download)",
       [&] {
         fs::remove(model_path());
         tw::test::write_file(model_path(), tw::test::read_file(generated_ / "voice.onnx").substr(0, 700));
       },
       wav, no_extractor},
      {"a folder in place of the model",
       [&] {
         fs::remove(model_path());
         fs::create_directories(model_path());
       },
       wav, no_extractor},
      {"a model whose input does not fit the library's frames",
       [&] {
         fs::remove_all(model_path());
         use("unfitting.onnx");
       },
       wav, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding returned null"},
      // Without these the library would end or crash the whole process.
      {"a model without \"output_dim\"",
       [&] {
         fs::remove_all(model_path());
         use("no_output_dim.onnx");
       },
       wav, not_embedding("no \"output_dim\" in its metadata")},
      {"a model without \"framework\"", [&] { use("no_framework.onnx"); }, wav,
       not_embedding("no \"framework\" in its metadata")},
      {"less than one frame of audio",
       [&] { use("voice.onnx"); },
       tone(dir_ / "short.wav", 16000, 1, 50), "Not enough audio to compute speaker embedding (need at least ~0.5s)"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto r = extract(c.wav);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Each refusal released what it had taken: the same process still extracts.
  fs::remove_all(model_path());
  use("voice.onnx");
  auto fine = extract(wav);
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->size(), static_cast<size_t>(emb::kVoiceDim));

  // A model file that is missing altogether is reported before the library is loaded.
  fs::remove(model_path());
  EXPECT_EQ(extract(wav).error().message(),
            "Embedding model not found at " + model_path().string() + ". Download diarization models first.");
}

}  // namespace
}  // namespace tw::audio
