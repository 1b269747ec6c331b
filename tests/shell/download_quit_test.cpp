// A quit while a language model downloads, against the real executable and a loopback
// server that keeps sending: the download stops at once (the quit never waits for the
// bridge's requests) and its temporary file goes; the next start removes the temporary
// files that only a cut-short run leaves, and keeps a speech model's, which resumes.
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves any path as an endless chunked body, 64 KiB at a time.
class EndlessServer {
 public:
  EndlessServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        if (stop_) return false;
        static const std::string block(64 * 1024, 'g');
        std::this_thread::sleep_for(5ms);
        return sink.write(block.data(), block.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~EndlessServer() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::thread thread_;
};

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

TEST(DownloadQuit, AQuitStopsADownloadAtOnceAndTheNextStartRemovesWhatOnlyACutShortRunLeaves) {
  EndlessServer server;
  tw::test::TempDir home;
  const fs::path data = home.path() / "data" / "com.tallywick.app";
  const fs::path models = data / "models";
  // What an earlier run killed mid-download left: a language model's and a tool archive's
  // partial files and a working folder, and a speech model's partial file.
  tw::test::write_file(models / "Phi-4-mini-instruct-Q4_K_M.gguf.part", std::string(4096, 'p'));
  tw::test::write_file(data / "bin" / "_sherpa_extract" / "pkg" / "file", "x");
  tw::test::write_file(data / "bin" / "sherpa-onnx-cli.tar.part", "x");
  tw::test::write_file(models / "ggml-small-q5_1.bin.part", std::string(4096, 's'));

  tw::test::RunningApp::Options options;
  const nlohmann::json sources = {{"whisperModelRepository", server.base() + "/w/"},
                                  {"llmPublisher", server.base() + "/l/"},
                                  {"diarizationReleases", server.base() + "/d"},
                                  {"sidecarReleases", server.base() + "/s"}};
  options.extra_env = {"TALLYWICK_TEST_DOWNLOADS=" + sources.dump(), "OSTREVIN_API_BASE=http://127.0.0.1:9/api"};
  tw::test::RunningApp app(home.path(), TALLYWICK_EXE, options);
  ASSERT_TRUE(app.wait_for_address()) << app.err();
  EXPECT_FALSE(fs::exists(models / "Phi-4-mini-instruct-Q4_K_M.gguf.part"));
  EXPECT_FALSE(fs::exists(data / "bin" / "_sherpa_extract"));
  EXPECT_FALSE(fs::exists(data / "bin" / "sherpa-onnx-cli.tar.part"));
  EXPECT_EQ(size_of(models / "ggml-small-q5_1.bin.part"), 4096u);

  const fs::path part = models / "gemma-3-1b-it-Q4_K_M.gguf.part";
  std::thread download([&app] { (void)app.call("download_llm_model", R"({"modelId":"gemma3_1b"})", 120); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (size_of(part) < 256 * 1024 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(size_of(part), 256 * 1024u) << app.out();

  const auto quit_at = std::chrono::steady_clock::now();
  app.signal(SIGTERM);
  auto code = app.wait_exit_within(30s);
  std::cout << "[figure] SIGTERM during a download to exit: "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quit_at).count() << " ms\n";
  download.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_EQ(app.out().find("Quitting although requests are still being served"), std::string::npos) << app.out();
  EXPECT_FALSE(fs::exists(part)) << size_of(part) << " bytes left";
  EXPECT_EQ(size_of(models / "ggml-small-q5_1.bin.part"), 4096u);
}
