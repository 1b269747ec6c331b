// The speech-model and local-model commands against the loopback model hub: catalogues,
// id tables and refusals, both download modes with every way a server may answer, the
// same-model guard, redirects and the digest check.
#include "support/command_harness.hpp"

#include "common/sha256.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "fakes/model_hub/fake_model_hub.hpp"
#include "downloads/downloads.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <future>
#include <thread>

using namespace tw;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSmallEn = "ggml-small.en-q5_1.bin";
constexpr const char* kBaseEn = "ggml-base.en.bin";
constexpr const char* kGemma = "gemma-3-1b-it-Q4_K_M.gguf";
constexpr const char* kGemmaPath = "/llm/gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q4_K_M.gguf";

struct Models : test::CommandHarness {
  test::FakeModelHub hub;

  Models() {
    state->downloads.whisper_model_repository = hub.url("/whisper/");
    state->downloads.llm_publisher = hub.url("/llm/");
    // Long enough that a loaded machine never looks stalled; the stall test sets its own.
    state->downloads.stall_timeout = std::chrono::seconds(30);
  }
  static std::string whisper(std::string_view file) { return "/whisper/resolve/main/" + std::string(file); }
  fs::path models() const { return state->models_dir; }
  fs::path part(std::string_view file) const { return models() / (std::string(file) + ".part"); }
  std::vector<nlohmann::json> progress(std::string_view event = "model-download-progress") {
    std::vector<nlohmann::json> out;
    for (auto& e : events(event)) out.push_back(e.payload);
    return out;
  }
  static test::HubFile file(std::string content) {
    test::HubFile f;
    f.content = std::move(content);
    f.chunk_bytes = 500;
    return f;
  }
  // One 500-byte chunk every 50 ms, so each reaches the client on its own (10 ms was too
  // short for a loaded machine running a sanitized build: two chunks arrived in one read).
  static test::HubFile paced(std::string content) {
    auto f = file(std::move(content));
    f.chunk_delay = std::chrono::milliseconds(50);
    return f;
  }
};

std::string bytes(size_t n, uint64_t from = 0) { return test::FakeModelHub::generated(from, n); }

}  // namespace

TEST(ModelCommands, CataloguesReportWhatIsOnDisk) {
  Models h;
  test::write_file(h.models() / "ggml-small.bin", "legacy");
  test::write_file(h.state->bin_dir / "ggml-medium-q5_0.bin", "");
  test::write_file(h.models() / kBaseEn, "never listed");
  auto rows = h.ok("available_models");
  EXPECT_EQ(rows, nlohmann::json::parse(R"j([
    {"id":"smallEn","name":"Small (English)","sizeMb":181,"downloaded":false},
    {"id":"small","name":"Small","sizeMb":181,"downloaded":true},
    {"id":"medium","name":"Medium","sizeMb":514,"downloaded":true},
    {"id":"largeV3Turbo","name":"Large V3 Turbo","sizeMb":547,"downloaded":false}])j"));

  fs::remove_all(h.models());
  EXPECT_EQ(h.ok("available_llm_models"), nlohmann::json::parse(R"j([
    {"id":"gemma3_1b","name":"Gemma 3 1B (Lite)","sizeMb":700,"downloaded":false},
    {"id":"phi4Mini","name":"Phi-4 Mini (Recommended)","sizeMb":2300,"downloaded":false}])j"));
  test::write_file(h.models() / kGemma, "");
  EXPECT_EQ(h.ok("available_llm_models")[0]["downloaded"], true);
}

TEST(ModelCommands, RefusalsSendNothingAndTouchNoFile) {
  Models h;
  test::write_file(h.models() / "ggml-small.bin", "legacy");
  test::write_file(h.models() / "ggml-medium-q5_0.bin", "");  // 0 bytes still counts
  test::write_file(h.models() / "Phi-4-mini-instruct-Q4_K_M.gguf", "");
  struct Case {
    const char* command;
    const char* id;
    std::string text;
  } cases[] = {
      {"download_model", "BaseEn", "Unknown model: 'BaseEn'"},
      {"download_model", "base-en", "Unknown model: 'base-en'"},
      {"download_model", "medium", "Model 'medium' is already downloaded"},
      {"download_model", "small", "Model 'small' is already downloaded (legacy filename 'ggml-small.bin')"},
      {"download_llm_model", "Phi4Mini", "Unknown LLM model: 'Phi4Mini'"},
      {"download_llm_model", "phi4_mini", "LLM model 'phi4_mini' is already downloaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.command, {{"modelId", c.id}}), c.text);
  EXPECT_EQ(h.err("download_model"),
            "invalid args `modelId` for command `download_model`: command download_model missing required key modelId");
  EXPECT_TRUE(h.hub.requests().empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(ModelCommands, AFullDownloadReportsEachPercentOnceThenTheFinalEvent) {
  Models h;
  test::LogCapture cap;
  const std::string body = bytes(5000);
  h.hub.publish(Models::whisper(kBaseEn), Models::paced(body));
  EXPECT_EQ(h.call("download_model", {{"modelId", "base_en"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kBaseEn), body);
  EXPECT_FALSE(fs::exists(h.part(kBaseEn)));
  auto ev = h.progress();
  ASSERT_EQ(ev.size(), 11u);  // 10, 20, ... 100 while streaming, then the final one
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["modelId"], "base_en");
    EXPECT_EQ(ev[i]["percent"], 10 * (i + 1));
    EXPECT_EQ(ev[i]["totalBytes"], 5000);
  }
  EXPECT_EQ(ev.back(), nlohmann::json::parse(R"({"modelId":"base_en","downloadedBytes":5000,"totalBytes":5000,"percent":100})"));
  EXPECT_FALSE(h.hub.requests().at(0).range);
  auto done = cap.find(log::Level::Info, "Model download complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("downloaded"), "5000");
  ASSERT_EQ(done[0].spans.size(), 1u);
  EXPECT_EQ(done[0].spans[0].name, "download_model");
  EXPECT_EQ(done[0].spans[0].fields.at(0).value, "base_en");
  EXPECT_TRUE(cap.contains(log::Level::Info, "Starting model download"));
}

TEST(ModelCommands, AKeptPartIsResumedFromItsSize) {
  const std::string body = bytes(5000);
  struct Case {
    const char* name;
    bool range_total, send_length;
  } cases[] = {{"stated total", true, true}, {"total *, with length", false, true}, {"neither total nor length", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Models h;
    auto f = Models::file(body);
    f.range_total = c.range_total;
    f.send_length = c.send_length;
    h.hub.publish(Models::whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), body.substr(0, 1000));
    EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    EXPECT_EQ(h.hub.requests().at(0).range, "bytes=1000-");
    auto ev = h.progress();
    ASSERT_FALSE(ev.empty());
    if (c.send_length || c.range_total) {
      EXPECT_EQ(ev.front()["totalBytes"], 5000);
      EXPECT_GE(ev.front()["percent"], 20);
    } else {
      EXPECT_EQ(ev.size(), 1u);  // size unknown: only the final event
    }
    EXPECT_EQ(ev.back()["downloadedBytes"], 5000);
  }
}

TEST(ModelCommands, ServersThatIgnoreOrRefuseTheRange) {
  const std::string body = bytes(4000);
  {  // 200 to a Range request: warned, truncated, the whole file again.
    Models h;
    test::LogCapture cap;
    auto f = Models::file(body);
    f.honour_range = false;
    h.hub.publish(Models::whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), "stale bytes of an older try");
    EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    auto warn = cap.find(log::Level::Warn, "Server did not honor Range header; restarting download from byte 0");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("status"), "200");
  }
  {  // 416 whose total is the kept size: the kept part is the file.
    Models h;
    h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
    test::write_file(h.part(kSmallEn), body);
    EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    EXPECT_EQ(h.hub.requests().size(), 1u);
    EXPECT_EQ(h.progress().back()["percent"], 100);
  }
  {  // Any other 416 (the kept part is longer than the file): start over from byte 0.
    Models h;
    h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
    test::write_file(h.part(kSmallEn), body + "more than the file holds");
    EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    auto req = h.hub.requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_TRUE(req[0].range);
    EXPECT_FALSE(req[1].range);
  }
  {  // A 206 from another offset is refused; the kept part stays as it was.
    Models h;
    auto f = Models::file(body);
    f.range_shift = -200;
    h.hub.publish(Models::whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), body.substr(0, 1000));
    EXPECT_EQ(h.err("download_model", {{"modelId", "smallEn"}}),
              "Download failed: the server answered 'bytes 800-3999/4000' to a request for the bytes from 1000 on");
    EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 1000));
    EXPECT_FALSE(fs::exists(h.models() / kSmallEn));
  }
  {  // A 0-byte kept part sends no Range.
    Models h;
    h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
    test::write_file(h.part(kSmallEn), "");
    EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
    EXPECT_FALSE(h.hub.requests().at(0).range);
  }
}

TEST(ModelCommands, ACutBodyKeepsTheResumablePartAndDropsThePlainOne) {
  const std::string body = bytes(6000);
  Models h;
  auto cut = Models::file(body);
  cut.cut_after = 2500;
  h.hub.publish(Models::whisper(kSmallEn), cut);
  h.hub.publish(kGemmaPath, cut);
  auto text = h.err("download_model", {{"modelId", "smallEn"}});
  EXPECT_TRUE(text.starts_with("Download interrupted: ")) << text;
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 2500));
  text = h.err("download_llm_model", {{"modelId", "gemma3-1b"}});
  EXPECT_TRUE(text.starts_with("Download interrupted: ")) << text;
  EXPECT_FALSE(fs::exists(h.part(kGemma)));

  // The next call asks for the rest.
  h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(h.hub.requests_to(Models::whisper(kSmallEn)).back().range, "bytes=2500-");
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
}

TEST(ModelCommands, PlainModeOverwritesALeftOverPartAndNeedsNoLength) {
  Models h;
  const std::string body = bytes(3000);
  auto f = Models::file(body);
  f.send_length = false;
  h.hub.publish(kGemmaPath, f);
  test::write_file(h.part(kGemma), "left by a killed process, longer than nothing");
  EXPECT_EQ(h.call("download_llm_model", {{"modelId", "gemma3_1b"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kGemma), body);
  EXPECT_FALSE(h.hub.requests().at(0).range);
  auto ev = h.progress("llm-model-download-progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"modelId":"gemma3_1b","downloadedBytes":3000,"totalBytes":3000,"percent":100})"));
}

TEST(ModelCommands, AnEmptyFileIsDownloadedToo) {
  Models h;
  h.hub.publish(Models::whisper(kSmallEn), Models::file(""));
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(fs::file_size(h.models() / kSmallEn), 0u);
  EXPECT_EQ(h.progress(), std::vector<nlohmann::json>{nlohmann::json::parse(
                              R"({"modelId":"smallEn","downloadedBytes":0,"totalBytes":0,"percent":100})")});
}

TEST(ModelCommands, OnlyAStallEndsADownloadNeverItsLength) {
  Models h;
  // Each gap a twentieth of the stall limit: a loaded machine under ThreadSanitizer once
  // held a gap of a tenth past it.
  h.state->downloads.stall_timeout = std::chrono::milliseconds(2500);
  const std::string body = bytes(4000);
  auto slow = Models::file(body);
  slow.chunk_bytes = 100;
  slow.chunk_delay = std::chrono::milliseconds(125);  // 5 s in all, twice the stall limit
  h.hub.publish(Models::whisper(kSmallEn), slow);
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);

  auto stall = Models::file(body);
  stall.stall_after = 1000;
  stall.stall_for = std::chrono::seconds(20);
  h.hub.publish(kGemmaPath, stall);
  const auto start = std::chrono::steady_clock::now();
  auto text = h.err("download_llm_model", {{"modelId", "gemma3_1b"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(text, "Download interrupted: operation timed out: no data received for 2500 ms");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
}

TEST(ModelCommands, FailuresBeforeTheBody) {
  Models h;
  test::LogCapture cap;
  auto missing = Models::file("");
  missing.status = 404;
  h.hub.publish(Models::whisper(kSmallEn), missing);
  test::write_file(h.part(kSmallEn), "kept");
  EXPECT_EQ(h.err("download_model", {{"modelId", "smallEn"}}), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), "kept");

  h.state->downloads.whisper_model_repository = fmt::format("http://127.0.0.1:{}/", test::unused_loopback_port());
  auto text = h.err("download_model", {{"modelId", "smallEn"}});
  EXPECT_TRUE(text.starts_with("Download failed: connection error")) << text;
  auto logged = cap.find(log::Level::Error, "Model download request failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ("Download failed: " + *logged[0].field("full_chain"), text);
  EXPECT_TRUE(h.events().empty());
}

TEST(ModelCommands, RedirectsAreFollowedOnlyToHttpsOrLoopback) {
  Models h;
  const std::string body = bytes(2000);
  auto tls_files = test::make_loopback_certificate(h.tmp / "tls");
  test::FakeModelHub cdn(tls_files);
  cdn.publish("/cdn/base", Models::file(body));
  h.hub.publish("/cdn/local", Models::file(body));
  h.state->downloads.extra_ca_file = tls_files.cert;

  test::HubFile to_https, relative, to_plain;
  to_https.redirect_to = cdn.url("/cdn/base");
  relative.redirect_to = "/cdn/local";
  to_plain.redirect_to = "http://models.example/cdn/base";
  h.hub.publish(Models::whisper(kBaseEn), to_https);
  h.hub.publish(Models::whisper(kSmallEn), relative);
  h.hub.publish(kGemmaPath, to_plain);

  EXPECT_EQ(h.call("download_model", {{"modelId", "baseEn"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kBaseEn), body);
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
  EXPECT_EQ(h.err("download_llm_model", {{"modelId", "gemma3_1b"}}),
            "Download failed: redirect refused: 'http://models.example/cdn/base' is not an https address");

  // Without trusting the hub's certificate, https stays verified.
  h.state->downloads.extra_ca_file.reset();
  fs::remove(h.models() / kBaseEn);
  auto text = h.err("download_model", {{"modelId", "baseEn"}});
  EXPECT_TRUE(text.starts_with("Download failed: TLS error")) << text;

  // A plain address that is not loopback is never asked.
  h.state->downloads.whisper_model_repository = "http://models.example/";
  EXPECT_EQ(h.err("download_model", {{"modelId", "baseEn"}}),
            "Download failed: download refused: 'http://models.example/resolve/main/ggml-base.en.bin' is not an https address");
}

TEST(ModelCommands, OneDownloadPerModelFileAtATime) {
  Models h;
  const std::string body = bytes(3000);
  auto slow = Models::file(body);
  slow.chunk_bytes = 300;
  slow.chunk_delay = std::chrono::milliseconds(100);
  h.hub.publish(Models::whisper(kSmallEn), slow);
  h.hub.publish(kGemmaPath, Models::file(body));
  auto first = std::async(std::launch::async, [&] { return h.call("download_model", {{"modelId", "smallEn"}}); });
  ASSERT_TRUE(h.wait_for_event("model-download-progress"));
  // Another id of the same file is the same model.
  EXPECT_EQ(h.err("download_model", {{"modelId", "small_en"}}), "Model 'small_en' is already downloading");
  // Another model downloads beside it.
  EXPECT_EQ(h.call("download_llm_model", {{"modelId", "gemma3_1b"}}), core::CommandReply("null"));
  EXPECT_EQ(first.get(), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
  EXPECT_EQ(h.hub.requests_to(Models::whisper(kSmallEn)).size(), 1u);
  // Once it has ended the model is simply there.
  EXPECT_EQ(h.err("download_model", {{"modelId", "small_en"}}), "Model 'small_en' is already downloaded");
}

TEST(ModelCommands, AConfiguredDigestIsCheckedBeforeTheFileIsPutInPlace) {
  Models h;
  const std::string body = bytes(5000);
  h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
  h.hub.publish(kGemmaPath, Models::paced(body));
  h.state->downloads.sha256[kSmallEn] = common::sha256_hex(body);
  h.state->downloads.sha256[kGemma] = common::sha256_hex("another file");

  // A resumed download is checked over the kept part and the rest together.
  test::write_file(h.part(kSmallEn), body.substr(0, 1200));
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);

  EXPECT_EQ(h.err("download_llm_model", {{"modelId", "gemma3_1b"}}),
            fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}", kGemma,
                        common::sha256_hex("another file"), common::sha256_hex(body)));
  EXPECT_FALSE(fs::exists(h.models() / kGemma));
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  EXPECT_EQ(h.progress("llm-model-download-progress").size(), 10u);  // streaming events, no final one
}

TEST(ModelCommands, ABodyLongerThanTheFileMayBeIsCutOffAndLeavesNothing) {
  struct Case {
    const char* what;
    const char* command;
    const char* id;
    std::string file;
    std::string path;
    bool announced;
    std::string text;
  };
  const Case cases[] = {
      {"plain, announced", "download_llm_model", "gemma3_1b", kGemma, kGemmaPath, true,
       "Download refused: the server announced 5000 bytes, more than the 1000 bytes this file may have"},
      {"plain, chunked", "download_llm_model", "gemma3_1b", kGemma, kGemmaPath, false,
       "Download refused: the server sent more than the 1000 bytes this file may have"},
      {"resumable, announced", "download_model", "smallEn", kSmallEn, Models::whisper(kSmallEn), true,
       "Download refused: the server announced 5000 bytes, more than the 1000 bytes this file may have"},
      {"resumable, chunked", "download_model", "smallEn", kSmallEn, Models::whisper(kSmallEn), false,
       "Download refused: the server sent more than the 1000 bytes this file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Models h;
    h.state->downloads.sizes[c.file] = 1000;
    auto f = Models::file(bytes(5000));
    f.send_length = c.announced;
    h.hub.publish(c.path, f);
    EXPECT_EQ(h.err(c.command, {{"modelId", c.id}}), c.text);
    EXPECT_FALSE(fs::exists(h.part(c.file)));
    EXPECT_FALSE(fs::exists(h.models() / c.file));
  }
  // The size given is the size: a shorter body fails the same way in both modes.
  Models h;
  h.state->downloads.sizes[kGemma] = 1000;
  h.hub.publish(kGemmaPath, Models::file(bytes(900)));
  EXPECT_EQ(h.err("download_llm_model", {{"modelId", "gemma3_1b"}}), "Download size mismatch: got 900 bytes, expected 1000");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  h.state->downloads.sizes[kGemma] = 900;
  EXPECT_EQ(h.call("download_llm_model", {{"modelId", "gemma3_1b"}}), core::CommandReply("null"));
}

TEST(ModelCommands, ADownloadLargerThanTheFreeSpaceIsRefusedBeforeAnyByteIsWritten) {
  const uint64_t petabyte = uint64_t{1} << 50;
  test::HubFile huge;
  huge.generated_size = petabyte;
  {  // Plain mode: no temporary file is made.
    Models h;
    h.state->downloads.sizes[kGemma] = petabyte;
    h.hub.publish(kGemmaPath, huge);
    auto text = h.err("download_llm_model", {{"modelId", "gemma3_1b"}});
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: 1125899906.8 MB needed, ")) << text;
    EXPECT_FALSE(fs::exists(h.part(kGemma)));
  }
  {  // Resumable: the part kept from before stays as it was, for when there is room.
    Models h;
    h.state->downloads.sizes[kSmallEn] = petabyte;
    h.hub.publish(Models::whisper(kSmallEn), huge);
    test::write_file(h.part(kSmallEn), bytes(1000));
    auto text = h.err("download_model", {{"modelId", "smallEn"}});
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: 1125899906.8 MB needed, ")) << text;
    EXPECT_EQ(test::read_file(h.part(kSmallEn)), bytes(1000));
  }
}

TEST(ModelCommands, AResumableDownloadKeepsWhatItWroteWhenTheDiskTakesNoMore) {
  // A file-size limit on this process stands in for a full disk: writes past it fail.
  const std::string body = bytes(3 << 20);
  Models h;
  auto f = Models::file(body);
  f.chunk_bytes = 64 * 1024;
  h.hub.publish(Models::whisper(kSmallEn), f);
  h.hub.publish(kGemmaPath, f);
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto resumable = h.err("download_model", {{"modelId", "smallEn"}});
  auto plain = h.err("download_llm_model", {{"modelId", "gemma3_1b"}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(resumable, "Failed to write file: File too large");
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 1 << 20));
  EXPECT_EQ(plain, "Failed to write file: File too large");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  // With room again the download goes on from there.
  EXPECT_EQ(h.call("download_model", {{"modelId", "smallEn"}}), core::CommandReply("null"));
  EXPECT_EQ(h.hub.requests_to(Models::whisper(kSmallEn)).back().range, "bytes=1048576-");
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
}

TEST(ModelCommands, ABodyOfUnknownLengthStopsWhileTheDiskKeepsRoomForTheRest) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string path;
    bool in_bin;
  };
  const Case cases[] = {
      {"download_model", {{"modelId", "smallEn"}}, Models::whisper(kSmallEn), false},
      {"download_llm_model", {{"modelId", "gemma3_1b"}}, kGemmaPath, false},
      {"download_whisperx", {{"hfToken", "hf_t"}}, "/maker/releases/download/whisperx-v1/whisperx-sidecar-linux-x64.zip",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Models h;
    h.state->downloads.sidecar_releases = h.hub.url("/maker");
    const fs::path folder = c.in_bin ? h.state->bin_dir : h.models();
    // Room for the program's reserve and a little more, and a gigabyte without a length.
    test::SmallDisk disk(folder, downloads::kKeepFreeBytes + (64u << 20));
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    test::HubFile endless;
    endless.generated_size = uint64_t{1} << 30;
    endless.send_length = false;
    endless.chunk_bytes = 1 << 20;
    h.hub.publish(c.path, endless);
    auto text = h.err(c.command, c.args);
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: more than ")) << text;
    EXPECT_GE(fs::space(folder).available, downloads::kKeepFreeBytes);
  }
}

TEST(ModelCommands, ADownloadNeverWritesThroughWhatIsAtItsTemporaryName) {
  const std::string body = bytes(20'000);
  struct Case {
    const char* what;
    const char* command;
    nlohmann::json args;
    std::string file;
    bool hard;
    std::string text;
  };
  const Case cases[] = {
      {"a link at a speech model's part", "download_model", {{"modelId", "smallEn"}}, kSmallEn, false,
       "Failed to create file: ggml-small.en-q5_1.bin.part: it is a link, which is never written through"},
      {"a hard link at a speech model's part", "download_model", {{"modelId", "smallEn"}}, kSmallEn, true,
       "Failed to open partial file for append: ggml-small.en-q5_1.bin.part: it has other names (a hard link), which "
       "are never written through"},
      {"a link at a local model's part", "download_llm_model", {{"modelId", "gemma3_1b"}}, kGemma, false,
       "Failed to create file: gemma-3-1b-it-Q4_K_M.gguf.part: it is a link, which is never written through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Models h;
    h.hub.publish(Models::whisper(kSmallEn), Models::file(body));
    h.hub.publish(kGemmaPath, Models::file(body));
    const auto users = test::write_file(h.tmp / "users-own.txt", "the user's own words");
    fs::create_directories(h.models());
    if (c.hard) fs::create_hard_link(users, h.part(c.file));
    else fs::create_symlink(users, h.part(c.file));
    EXPECT_EQ(h.err(c.command, c.args), c.text);
    EXPECT_EQ(test::read_file(users), "the user's own words");
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.models() / c.file)));
  }
}
