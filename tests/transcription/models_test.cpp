// Model table, model file search, fallback order and the catalogue.
#include "transcription/models.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;
using M = WhisperModel;

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "models");
    fs::create_directories(dir_ / "bin");
  }
  void put(const char* folder, const char* name) { tw::test::write_file(dir_ / folder / name, "x"); }
  tw::test::TempDir dir_;
  WhisperEngine engine_{dir_ / "models", dir_ / "bin"};
};

TEST_F(Models, SearchOrderQuantisedThenPlainModelsThenBin) {
  EXPECT_EQ(resolve_model_path(engine_, M::Small), dir_ / "models" / "ggml-small-q5_1.bin");
  EXPECT_FALSE(is_whisper_model_present(engine_, M::Small));
  put("bin", "ggml-small.bin");
  EXPECT_EQ(resolve_model_path(engine_, M::Small), dir_ / "bin" / "ggml-small.bin");
  put("models", "ggml-small.bin");
  EXPECT_EQ(resolve_model_path(engine_, M::Small), dir_ / "models" / "ggml-small.bin");
  put("bin", "ggml-small-q5_1.bin");
  EXPECT_EQ(resolve_model_path(engine_, M::Small), dir_ / "bin" / "ggml-small-q5_1.bin");
  EXPECT_TRUE(is_whisper_model_present(engine_, M::Small));
  // baseEn has one file only; a folder of that name counts as an entry.
  fs::create_directories(dir_ / "models" / "ggml-base.en.bin");
  EXPECT_TRUE(is_whisper_model_present(engine_, M::BaseEn));
}

TEST_F(Models, FallbackOrder) {
  EXPECT_EQ(choose_available_whisper_model(engine_, M::Medium), std::nullopt);
  put("models", "ggml-small.bin");
  put("bin", "ggml-base.en.bin");
  EXPECT_EQ(choose_available_whisper_model(engine_, M::Medium), M::Small);
  EXPECT_EQ(choose_available_whisper_model(engine_, M::SmallEn), M::Small);
  EXPECT_EQ(choose_available_whisper_model(engine_, M::BaseEn), M::BaseEn);
  put("models", "ggml-medium.bin");
  EXPECT_EQ(choose_available_whisper_model(engine_, M::LargeV3Turbo), M::Medium);
  EXPECT_EQ(choose_available_whisper_model(engine_, M::Small), M::Small);
}

TEST_F(Models, Catalogue) {
  put("models", "ggml-medium-q5_0.bin");
  M models[] = {M::SmallEn, M::Small, M::Medium, M::LargeV3Turbo};
  auto list = list_whisper_models(engine_, models);
  std::vector<records::ModelInfo> expected{{"smallEn", "Small (English)", 181, false},
                                           {"small", "Small", 181, false},
                                           {"medium", "Medium", 514, true},
                                           {"largeV3Turbo", "Large V3 Turbo", 547, false}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(whisper_model_row(M::BaseEn).display_name, "Base (English)");
  EXPECT_EQ(whisper_model_row(M::BaseEn).size_mb, 141u);
}

}  // namespace
}  // namespace tw::transcription
