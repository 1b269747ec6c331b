// The download sources built in from the configuration, and the reader's refusals.
#include "core/download_sources.hpp"
#include "net/download.hpp"

#include <gtest/gtest.h>

using namespace tw;

TEST(DownloadSources, TheBuiltInAddressesAreHttpsAndEndAsTheirUsersExpect) {
  const auto& d = core::builtin_download_sources();
  for (const auto* a : {&d.whisper_model_repository, &d.llm_publisher, &d.diarization_releases, &d.sidecar_releases})
    EXPECT_TRUE(net::check_download_address(*a)) << *a;
  EXPECT_TRUE(d.whisper_model_repository.ends_with("/"));
  EXPECT_TRUE(d.llm_publisher.ends_with("/"));
  EXPECT_FALSE(d.diarization_releases.ends_with("/"));
  EXPECT_EQ(d.stall_timeout, std::chrono::seconds(60));
}

TEST(DownloadSources, DigestsMustBeSha256Hex) {
  const std::string base = R"({"whisperModelRepository":"https://a/","llmPublisher":"https://b/",
    "diarizationReleases":"https://c","sidecarReleases":"https://d","sha256":)";
  const std::string good(64, 'a');
  auto ok = core::parse_download_sources(base + R"({"f.bin":")" + good + R"("}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->digest_for("f.bin"), good);
  EXPECT_FALSE(ok->digest_for("other.bin"));
  for (const std::string bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')})
    EXPECT_FALSE(core::parse_download_sources(base + R"({"f.bin":")" + bad + R"("}})")) << bad;
  EXPECT_FALSE(core::parse_download_sources(R"({"llmPublisher":"https://b/"})"));
}

TEST(DownloadSources, TheTestOverrideTakesOnlyLoopbackAddresses) {
  auto sources = [](const std::string& a, const std::string& b) {
    return R"({"whisperModelRepository":")" + a + R"(","llmPublisher":")" + b +
           R"(","diarizationReleases":"http://127.0.0.1:9/diar","sidecarReleases":"https://localhost:9/maker"})";
  };
  auto ok = core::parse_loopback_download_sources(sources("http://127.0.0.1:4711/whisper/", "http://[::1]:4711/llm/"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->whisper_model_repository, "http://127.0.0.1:4711/whisper/");
  for (const std::string bad : {"https://huggingface.co/", "http://127.0.0.1.example.com/", "http://user@127.0.0.1/",
                                "ftp://127.0.0.1/", "http://128.0.0.1/", "http://127.0.0/", "http://127.0.0.256/",
                                "http://[::2]/"})
    EXPECT_FALSE(core::parse_loopback_download_sources(sources("http://127.0.0.1/", bad))) << bad;
  EXPECT_FALSE(core::parse_loopback_download_sources("not json"));
}
