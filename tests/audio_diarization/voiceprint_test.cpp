// Voiceprints through the fake speaker-embedding library: sample conversion, call order,
// the configuration handed over, every failure text, the stored form and the similarity.
#include "audio/voiceprint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tw::audio {
namespace {

namespace fs = std::filesystem;

using tw::test::i16_data;
using tw::test::wav_bytes;
using tw::test::WavLayout;

class Voiceprint : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "models" / "diarization");
    tw::test::write_file(dir_ / "models" / "diarization" / "embedding.onnx", "model");
    setenv("FAKE_EMBEDDING_LOG", (dir_ / "calls.log").c_str(), 1);
    mic_ = tw::test::write_file(dir_ / "mic.wav", wav_bytes(WavLayout{16000, 1, 16, 1}, i16_data({16384, -32768, 8192, 0})));
  }
  fs::path lib(const char* variant) { return fs::path(FAKE_EMBEDDING_ROOT) / variant; }
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  auto extract(const fs::path& file, const char* variant) {
    return extract_embedding_from_wav(file, dir_ / "models", lib(variant));
  }
  tw::test::TempDir dir_;
  fs::path mic_;
};

TEST_F(Voiceprint, SixteenBitMonoReachesTheLibraryInOrder) {
  auto e = extract(mic_, "full");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(*e, (std::vector<float>{0.5f - 1.0f + 0.25f, 4.0f, 16000.0f}));
  const std::string model = (dir_ / "models" / "diarization" / "embedding.onnx").string();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "load", "create model=" + model + " threads=2 debug=0 provider=cpu", "dim",
                         "create_stream", "accept rate=16000 n=4 first=0.500000,-1.000000,0.250000,0.000000",
                         "input_finished", "is_ready", "compute", "destroy_embedding",
                         "destroy_stream", "destroy_extractor", "unload"}));
}

TEST_F(Voiceprint, CrashedRecordingWithZeroSizesIsRead) {
  const std::string bytes = wav_bytes(WavLayout{}, i16_data({16384, -16384, 8192}), tw::test::kUnfinishedSizes);
  auto path = tw::test::write_file(dir_ / "crashed.wav", bytes);
  auto a = read_voiceprint_audio(path);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
}

TEST_F(Voiceprint, RecordingCutShortByAFullDiskIsRead) {
  const std::string bytes = wav_bytes(WavLayout{}, i16_data({16384, -16384, 8192}), {.data = 16384});
  auto path = tw::test::write_file(dir_ / "cut.wav", bytes);
  auto a = read_voiceprint_audio(path);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
}

TEST_F(Voiceprint, SampleFormsStereoAndOwnRate) {
  // Left channel only, at the file's own rate (no resampling).
  auto stereo = tw::test::write_file(dir_ / "st.wav", wav_bytes(WavLayout{44100, 2, 16, 1}, i16_data({16384, 1, -16384, 2})));
  auto a = read_voiceprint_audio(stereo);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(a->sample_rate, 44100);

  // 8-bit samples are (byte − 128) / 128, so full scale stays full scale.
  auto u8 = tw::test::write_file(dir_ / "u8.wav", wav_bytes(WavLayout{8000, 1, 8, 1}, std::string("\x80\xC0\x40\x01", 4)));
  EXPECT_EQ(read_voiceprint_audio(u8)->samples, (std::vector<float>{0.0f, 0.5f, -0.5f, -127.0f / 128.0f}));

  float fv[2] = {0.125f, -3.0f};
  auto f32 = tw::test::write_file(dir_ / "f.wav",
                                  wav_bytes(WavLayout{16000, 1, 32, 3}, std::string(reinterpret_cast<const char*>(fv), 8)));
  EXPECT_EQ(read_voiceprint_audio(f32)->samples, (std::vector<float>{0.125f, -3.0f}));

  auto i24 = tw::test::write_file(dir_ / "i24.wav", wav_bytes(WavLayout{16000, 1, 24, 1}, std::string(6, '\x10')));
  EXPECT_TRUE(read_voiceprint_audio(i24)->samples.empty());
  EXPECT_EQ(extract(i24, "full").error().message(), "WAV file contains no audio samples");
}

TEST_F(Voiceprint, FailureTexts) {
  EXPECT_TRUE(extract(dir_ / "none.wav", "full").error().message().starts_with(
      "Failed to open WAV file " + (dir_ / "none.wav").string() + ": "));

  auto no_lib = extract(mic_, "no_such_variant");
  EXPECT_EQ(no_lib.error().message(),
            "libsherpa-onnx-c-api.so not found at " + (lib("no_such_variant") / "libsherpa-onnx-c-api.so").string() +
                ". Download diarization models first.");

  fs::create_directories(dir_ / "broken");
  tw::test::write_file(dir_ / "broken" / "libsherpa-onnx-c-api.so", "not an ELF file");
  auto broken = extract_embedding_from_wav(mic_, dir_ / "models", dir_ / "broken");
  EXPECT_TRUE(broken.error().message().starts_with("Failed to load libsherpa-onnx-c-api.so: "))
      << broken.error().message();

  // Dim and AcceptWaveform are both missing: the first in table order is named, and the
  // library is unloaded without any call.
  fs::remove(dir_ / "calls.log");
  auto missing = extract(mic_, "missing_symbols");
  EXPECT_TRUE(missing.error().message().starts_with("Missing symbol SherpaOnnxSpeakerEmbeddingExtractorDim: "))
      << missing.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"load", "unload"}));

  struct Case {
    const char* variant;
    std::string message;
    std::string last_calls;
  };
  for (const auto& c : std::vector<Case>{
           {"null_extractor", "SherpaOnnxCreateSpeakerEmbeddingExtractor returned null. Check model file.", "unload"},
           {"null_stream", "Failed to create speaker embedding stream", "destroy_extractor,unload"},
           {"not_ready", "Not enough audio to compute speaker embedding (need at least ~0.5s)",
            "is_ready,destroy_stream,destroy_extractor,unload"},
           {"null_embedding", "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding returned null",
            "compute,destroy_stream,destroy_extractor,unload"}}) {
    fs::remove(dir_ / "calls.log");
    auto r = extract(mic_, c.variant);
    ASSERT_FALSE(r.has_value()) << c.variant;
    EXPECT_EQ(r.error().message(), c.message);
    auto log = calls();
    std::string tail;
    size_t n = static_cast<size_t>(std::count(c.last_calls.begin(), c.last_calls.end(), ',') + 1);
    for (size_t i = log.size() - std::min(n, log.size()); i < log.size(); ++i) tail += (tail.empty() ? "" : ",") + log[i];
    EXPECT_EQ(tail, c.last_calls) << c.variant;
  }

  const fs::path odd = dir_ / "m\xff";
  fs::create_directories(odd / "diarization");
  tw::test::write_file(odd / "diarization" / "embedding.onnx", "model");
  EXPECT_EQ(extract_embedding_from_wav(mic_, odd, lib("full")).error().message(),
            "Model path contains invalid UTF-8");

  fs::remove(dir_ / "models" / "diarization" / "embedding.onnx");
  EXPECT_EQ(extract(mic_, "full").error().message(),
            "Embedding model not found at " + (dir_ / "models" / "diarization" / "embedding.onnx").string() +
                ". Download diarization models first.");
}

TEST(VoiceprintBlob, StoredFormAndSimilarity) {
  std::vector<float> v{1.5f, -0.0f, 3.4028235e38f};
  auto blob = embedding_to_blob(v);
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[3], 0x3F);  // 1.5f = 0x3FC00000, little-endian
  auto back = embedding_from_blob(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::memcmp(back->data(), v.data(), 12), 0);
  std::vector<uint8_t> ten(10);
  EXPECT_EQ(embedding_from_blob(ten).error().message(), "Invalid embedding blob: length not multiple of 4");
  EXPECT_TRUE(embedding_from_blob({})->empty());

  std::vector<float> a{0.3f, -1.2f, 2.0f}, neg{-0.3f, 1.2f, -2.0f}, zero{0, 0, 0};
  EXPECT_NEAR(*cosine_similarity(a, a), 1.0f, 1e-6f);
  EXPECT_NEAR(*cosine_similarity(a, neg), -1.0f, 1e-6f);
  EXPECT_EQ(*cosine_similarity(a, zero), 0.0f);
  EXPECT_EQ(cosine_similarity(a, std::vector<float>{1, 2}).error().message(), "Embedding dimensions must match");
}

}  // namespace
}  // namespace tw::audio
