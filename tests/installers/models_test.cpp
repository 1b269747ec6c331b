// The speech and local language models by the page's ids: the ids each installer takes, the
// models it refuses to bring again, and one download per model file at a time.
#include "installer_fixture.hpp"

#include "support/hub_files.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace tw;
using namespace tw::test::hub_files;
using tw::test::installer_fixture::failure;
using tw::test::installer_fixture::succeeded;
namespace fs = std::filesystem;

namespace {

struct ModelInstalls : HubHarness {
  ::testing::AssertionResult speech(const std::string& id) {
    return succeeded(installers::download_speech_model(*app, *state, id));
  }
  ::testing::AssertionResult local(const std::string& id) {
    return succeeded(installers::download_local_llm_model(*app, *state, id));
  }
};

}  // namespace

TEST(ModelInstall, UnknownIdsAndModelsOnDiskAreRefusedSendingNothing) {
  ModelInstalls h;
  test::write_file(h.models() / "ggml-small.bin", "legacy");
  test::write_file(h.models() / "ggml-medium-q5_0.bin", "");  // 0 bytes still counts
  test::write_file(h.models() / "Phi-4-mini-instruct-Q4_K_M.gguf", "");
  struct Case {
    bool speech;
    const char* id;
    std::string text;
  } cases[] = {
      {true, "BaseEn", "Unknown model: 'BaseEn'"},
      {true, "base-en", "Unknown model: 'base-en'"},
      {true, "medium", "Model 'medium' is already downloaded"},
      {true, "small", "Model 'small' is already downloaded (legacy filename 'ggml-small.bin')"},
      {false, "Phi4Mini", "Unknown LLM model: 'Phi4Mini'"},
      {false, "phi4_mini", "LLM model 'phi4_mini' is already downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(failure(c.speech ? installers::download_speech_model(*h.app, *h.state, c.id)
                                              : installers::download_local_llm_model(*h.app, *h.state, c.id)),
              c.text);
  }
  EXPECT_TRUE(h.hub.requests().empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(ModelInstall, OneDownloadPerModelFileAtATime) {
  ModelInstalls h;
  const std::string body = bytes(3000);
  auto slow = chunked(body);
  slow.chunk_bytes = 300;
  slow.chunk_delay = std::chrono::milliseconds(100);
  h.hub.publish(whisper(kSmallEn), slow);
  h.hub.publish(kGemmaPath, chunked(body));
  auto first = std::async(std::launch::async, [&] { return h.speech("smallEn"); });
  ASSERT_TRUE(h.wait_for_event("model-download-progress"));
  // Another id of the same file is the same model.
  EXPECT_EQ(failure(installers::download_speech_model(*h.app, *h.state, "small_en")),
            "Model 'small_en' is already downloading");
  // Another model downloads beside it.
  EXPECT_TRUE(h.local("gemma3_1b"));
  EXPECT_TRUE(first.get());
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
  EXPECT_EQ(h.hub.requests_to(whisper(kSmallEn)).size(), 1u);
  // Once it has ended the model is simply there.
  EXPECT_EQ(failure(installers::download_speech_model(*h.app, *h.state, "small_en")),
            "Model 'small_en' is already downloaded");
}
