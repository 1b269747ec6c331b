// The download of one model file into the models folder against the loopback model hub:
// both modes (resumable, plain) with every way a server may answer, ranges, the stall
// rule, redirects, the digest, the size bounds, the free space and the temporary file.
#include "downloads/downloads.hpp"

#include "common/sha256.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "fakes/model_hub/fake_model_hub.hpp"
#include "support/command_harness.hpp"
#include "support/hub_files.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

using namespace tw;
using namespace tw::test::hub_files;
namespace fs = std::filesystem;

namespace {

// A running application and state (for the progress events and the settings), the hub,
// and the jobs the installers hand over for a speech model (resumable) and a local model.
struct ModelFiles : HubHarness {
  ModelFiles() { fs::create_directories(models()); }

  downloads::ModelDownloadJob speech(std::string_view file, std::string id = "smallEn") const {
    return {std::move(id), std::string(file), hub.url(whisper(file)), "model-download-progress", true,
            downloads::catalogue_cap(181)};
  }
  downloads::ModelDownloadJob local(std::string id = "gemma3_1b") const {
    return {std::move(id), kGemma, hub.url(kGemmaPath), "llm-model-download-progress", false,
            downloads::catalogue_cap(700)};
  }
  ::testing::AssertionResult fetch(const downloads::ModelDownloadJob& job) {
    auto r = downloads::fetch_model_file(*app, *state, job);
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << job.file_name << ": " << r.error();
  }
  // The failure text of a fetch that must fail ("" when it succeeded, which fails the test).
  std::string fails(const downloads::ModelDownloadJob& job) {
    auto r = downloads::fetch_model_file(*app, *state, job);
    EXPECT_FALSE(r) << job.file_name << " was downloaded";
    return r ? std::string() : r.error();
  }
};

}  // namespace

TEST(ModelFileDownload, AKeptPartIsResumedFromItsSize) {
  const std::string body = bytes(5000);
  struct Case {
    const char* name;
    bool range_total, send_length;
  } cases[] = {{"stated total", true, true}, {"total *, with length", false, true}, {"neither total nor length", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFiles h;
    auto f = chunked(body);
    f.range_total = c.range_total;
    f.send_length = c.send_length;
    h.hub.publish(whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), body.substr(0, 1000));
    EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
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

TEST(ModelFileDownload, ServersThatIgnoreOrRefuseTheRange) {
  const std::string body = bytes(4000);
  {  // 200 to a Range request: warned, truncated, the whole file again.
    ModelFiles h;
    test::LogCapture cap;
    auto f = chunked(body);
    f.honour_range = false;
    h.hub.publish(whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), "stale bytes of an older try");
    EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    auto warn = cap.find(log::Level::Warn, "Server did not honor Range header; restarting download from byte 0");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("status"), "200");
  }
  {  // 416 whose total is the kept size: the kept part is the file.
    ModelFiles h;
    h.hub.publish(whisper(kSmallEn), chunked(body));
    test::write_file(h.part(kSmallEn), body);
    EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    EXPECT_EQ(h.hub.requests().size(), 1u);
    EXPECT_EQ(h.progress().back()["percent"], 100);
  }
  {  // Any other 416 (the kept part is longer than the file): start over from byte 0.
    ModelFiles h;
    h.hub.publish(whisper(kSmallEn), chunked(body));
    test::write_file(h.part(kSmallEn), body + "more than the file holds");
    EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
    EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
    auto req = h.hub.requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_TRUE(req[0].range);
    EXPECT_FALSE(req[1].range);
  }
  {  // A 206 from another offset is refused; the kept part stays as it was.
    ModelFiles h;
    auto f = chunked(body);
    f.range_shift = -200;
    h.hub.publish(whisper(kSmallEn), f);
    test::write_file(h.part(kSmallEn), body.substr(0, 1000));
    EXPECT_EQ(h.fails(h.speech(kSmallEn)),
              "Download failed: the server answered 'bytes 800-3999/4000' to a request for the bytes from 1000 on");
    EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 1000));
    EXPECT_FALSE(fs::exists(h.models() / kSmallEn));
  }
  {  // A 0-byte kept part sends no Range.
    ModelFiles h;
    h.hub.publish(whisper(kSmallEn), chunked(body));
    test::write_file(h.part(kSmallEn), "");
    EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
    EXPECT_FALSE(h.hub.requests().at(0).range);
  }
}

TEST(ModelFileDownload, ACutBodyKeepsTheResumablePartAndDropsThePlainOne) {
  const std::string body = bytes(6000);
  ModelFiles h;
  auto cut = chunked(body);
  cut.cut_after = 2500;
  h.hub.publish(whisper(kSmallEn), cut);
  h.hub.publish(kGemmaPath, cut);
  auto text = h.fails(h.speech(kSmallEn));
  EXPECT_TRUE(text.starts_with("Download interrupted: ")) << text;
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 2500));
  text = h.fails(h.local("gemma3-1b"));
  EXPECT_TRUE(text.starts_with("Download interrupted: ")) << text;
  EXPECT_FALSE(fs::exists(h.part(kGemma)));

  // The next call asks for the rest.
  h.hub.publish(whisper(kSmallEn), chunked(body));
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(h.hub.requests_to(whisper(kSmallEn)).back().range, "bytes=2500-");
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
}

TEST(ModelFileDownload, PlainModeOverwritesALeftOverPartAndNeedsNoLength) {
  ModelFiles h;
  const std::string body = bytes(3000);
  auto f = chunked(body);
  f.send_length = false;
  h.hub.publish(kGemmaPath, f);
  test::write_file(h.part(kGemma), "left by a killed process, longer than nothing");
  EXPECT_TRUE(h.fetch(h.local()));
  EXPECT_EQ(test::read_file(h.models() / kGemma), body);
  EXPECT_FALSE(h.hub.requests().at(0).range);
  auto ev = h.progress("llm-model-download-progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"modelId":"gemma3_1b","downloadedBytes":3000,"totalBytes":3000,"percent":100})"));
}

TEST(ModelFileDownload, AnEmptyFileIsDownloadedToo) {
  ModelFiles h;
  h.hub.publish(whisper(kSmallEn), chunked(""));
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(fs::file_size(h.models() / kSmallEn), 0u);
  EXPECT_EQ(h.progress(), std::vector<nlohmann::json>{nlohmann::json::parse(
                              R"({"modelId":"smallEn","downloadedBytes":0,"totalBytes":0,"percent":100})")});
}

TEST(ModelFileDownload, OnlyAStallEndsADownloadNeverItsLength) {
  ModelFiles h;
  // Each gap a twentieth of the stall limit: a loaded machine under ThreadSanitizer once
  // held a gap of a tenth past it.
  h.state->downloads.stall_timeout = std::chrono::milliseconds(2500);
  const std::string body = bytes(4000);
  auto slow = chunked(body);
  slow.chunk_bytes = 100;
  slow.chunk_delay = std::chrono::milliseconds(125);  // 5 s in all, twice the stall limit
  h.hub.publish(whisper(kSmallEn), slow);
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);

  auto stall = chunked(body);
  stall.stall_after = 1000;
  stall.stall_for = std::chrono::seconds(20);
  h.hub.publish(kGemmaPath, stall);
  const auto start = std::chrono::steady_clock::now();
  auto text = h.fails(h.local());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(text, "Download interrupted: operation timed out: no data received for 2500 ms");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
}

TEST(ModelFileDownload, FailuresBeforeTheBody) {
  ModelFiles h;
  test::LogCapture cap;
  auto missing = chunked("");
  missing.status = 404;
  h.hub.publish(whisper(kSmallEn), missing);
  test::write_file(h.part(kSmallEn), "kept");
  EXPECT_EQ(h.fails(h.speech(kSmallEn)), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), "kept");

  auto nobody = h.speech(kSmallEn);
  nobody.source_url = fmt::format("http://127.0.0.1:{}/resolve/main/{}", test::unused_loopback_port(), kSmallEn);
  auto text = h.fails(nobody);
  EXPECT_TRUE(text.starts_with("Download failed: connection error")) << text;
  auto logged = cap.find(log::Level::Error, "Model download request failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ("Download failed: " + *logged[0].field("full_chain"), text);
  EXPECT_TRUE(h.events().empty());
}

TEST(ModelFileDownload, RedirectsAreFollowedOnlyToHttpsOrLoopback) {
  ModelFiles h;
  const std::string body = bytes(2000);
  auto tls_files = test::make_loopback_certificate(h.tmp / "tls");
  test::FakeModelHub cdn(tls_files);
  cdn.publish("/cdn/base", chunked(body));
  h.hub.publish("/cdn/local", chunked(body));
  h.state->downloads.extra_ca_file = tls_files.cert;

  test::HubFile to_https, relative, to_plain;
  to_https.redirect_to = cdn.url("/cdn/base");
  relative.redirect_to = "/cdn/local";
  to_plain.redirect_to = "http://models.example/cdn/base";
  h.hub.publish(whisper(kBaseEn), to_https);
  h.hub.publish(whisper(kSmallEn), relative);
  h.hub.publish(kGemmaPath, to_plain);

  EXPECT_TRUE(h.fetch(h.speech(kBaseEn, "baseEn")));
  EXPECT_EQ(test::read_file(h.models() / kBaseEn), body);
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
  EXPECT_EQ(h.fails(h.local()),
            "Download failed: redirect refused: 'http://models.example/cdn/base' is not an https address");

  // Without trusting the hub's certificate, https stays verified.
  h.state->downloads.extra_ca_file.reset();
  fs::remove(h.models() / kBaseEn);
  auto text = h.fails(h.speech(kBaseEn, "baseEn"));
  EXPECT_TRUE(text.starts_with("Download failed: TLS error")) << text;

  // A plain address that is not loopback is never asked.
  auto plain = h.speech(kBaseEn, "baseEn");
  plain.source_url = "http://models.example/resolve/main/ggml-base.en.bin";
  EXPECT_EQ(h.fails(plain),
            "Download failed: download refused: 'http://models.example/resolve/main/ggml-base.en.bin' is not an https address");
}

TEST(ModelFileDownload, AConfiguredDigestIsCheckedBeforeTheFileIsPutInPlace) {
  ModelFiles h;
  const std::string body = bytes(5000);
  h.hub.publish(whisper(kSmallEn), chunked(body));
  h.hub.publish(kGemmaPath, paced(body));
  h.state->downloads.sha256[kSmallEn] = common::sha256_hex(body);
  h.state->downloads.sha256[kGemma] = common::sha256_hex("another file");

  // A resumed download is checked over the kept part and the rest together.
  test::write_file(h.part(kSmallEn), body.substr(0, 1200));
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);

  EXPECT_EQ(h.fails(h.local()),
            fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}", kGemma,
                        common::sha256_hex("another file"), common::sha256_hex(body)));
  EXPECT_FALSE(fs::exists(h.models() / kGemma));
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  EXPECT_EQ(h.progress("llm-model-download-progress").size(), 10u);  // streaming events, no final one
}

TEST(ModelFileDownload, ABodyLongerThanTheFileMayBeIsCutOffAndLeavesNothing) {
  struct Case {
    const char* what;
    bool resumable;
    bool announced;
    std::string text;
  };
  const Case cases[] = {
      {"plain, announced", false, true,
       "Download refused: the server announced 5000 bytes, more than the 1000 bytes this file may have"},
      {"plain, chunked", false, false, "Download refused: the server sent more than the 1000 bytes this file may have"},
      {"resumable, announced", true, true,
       "Download refused: the server announced 5000 bytes, more than the 1000 bytes this file may have"},
      {"resumable, chunked", true, false,
       "Download refused: the server sent more than the 1000 bytes this file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFiles h;
    const std::string file = c.resumable ? kSmallEn : kGemma;
    h.state->downloads.sizes[file] = 1000;
    auto f = chunked(bytes(5000));
    f.send_length = c.announced;
    h.hub.publish(c.resumable ? whisper(kSmallEn) : std::string(kGemmaPath), f);
    EXPECT_EQ(h.fails(c.resumable ? h.speech(kSmallEn) : h.local()), c.text);
    EXPECT_FALSE(fs::exists(h.part(file)));
    EXPECT_FALSE(fs::exists(h.models() / file));
  }
  // The size given is the size: a shorter body fails the same way in both modes.
  ModelFiles h;
  h.state->downloads.sizes[kGemma] = 1000;
  h.hub.publish(kGemmaPath, chunked(bytes(900)));
  EXPECT_EQ(h.fails(h.local()), "Download size mismatch: got 900 bytes, expected 1000");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  h.state->downloads.sizes[kGemma] = 900;
  EXPECT_TRUE(h.fetch(h.local()));
}

TEST(ModelFileDownload, ADownloadLargerThanTheFreeSpaceIsRefusedBeforeAnyByteIsWritten) {
  const uint64_t petabyte = uint64_t{1} << 50;
  test::HubFile huge;
  huge.generated_size = petabyte;
  {  // Plain mode: no temporary file is made.
    ModelFiles h;
    h.state->downloads.sizes[kGemma] = petabyte;
    h.hub.publish(kGemmaPath, huge);
    auto text = h.fails(h.local());
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: 1125899906.8 MB needed, ")) << text;
    EXPECT_FALSE(fs::exists(h.part(kGemma)));
  }
  {  // Resumable: the part kept from before stays as it was, for when there is room.
    ModelFiles h;
    h.state->downloads.sizes[kSmallEn] = petabyte;
    h.hub.publish(whisper(kSmallEn), huge);
    test::write_file(h.part(kSmallEn), bytes(1000));
    auto text = h.fails(h.speech(kSmallEn));
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: 1125899906.8 MB needed, ")) << text;
    EXPECT_EQ(test::read_file(h.part(kSmallEn)), bytes(1000));
  }
}

TEST(ModelFileDownload, AResumableDownloadKeepsWhatItWroteWhenTheDiskTakesNoMore) {
  // A file-size limit on this process stands in for a full disk: writes past it fail.
  const std::string body = bytes(3 << 20);
  ModelFiles h;
  auto f = chunked(body);
  f.chunk_bytes = 64 * 1024;
  h.hub.publish(whisper(kSmallEn), f);
  h.hub.publish(kGemmaPath, f);
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto resumable = h.fails(h.speech(kSmallEn));
  auto plain = h.fails(h.local());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(resumable, "Failed to write file: File too large");
  EXPECT_EQ(test::read_file(h.part(kSmallEn)), body.substr(0, 1 << 20));
  EXPECT_EQ(plain, "Failed to write file: File too large");
  EXPECT_FALSE(fs::exists(h.part(kGemma)));
  // With room again the download goes on from there.
  EXPECT_TRUE(h.fetch(h.speech(kSmallEn)));
  EXPECT_EQ(h.hub.requests_to(whisper(kSmallEn)).back().range, "bytes=1048576-");
  EXPECT_EQ(test::read_file(h.models() / kSmallEn), body);
}

// The sidecar archive's download, which stops the same way, is among the installers' cases.
TEST(ModelFileDownload, ABodyOfUnknownLengthStopsWhileTheDiskKeepsRoomForTheRest) {
  for (const bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "resumable" : "plain");
    ModelFiles h;
    // Room for the program's reserve and a little more, and a gigabyte without a length.
    test::SmallDisk disk(h.models(), downloads::kKeepFreeBytes + (64u << 20));
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    test::HubFile endless;
    endless.generated_size = uint64_t{1} << 30;
    endless.send_length = false;
    endless.chunk_bytes = 1 << 20;
    h.hub.publish(resumable ? whisper(kSmallEn) : std::string(kGemmaPath), endless);
    auto text = h.fails(resumable ? h.speech(kSmallEn) : h.local());
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: more than ")) << text;
    EXPECT_GE(fs::space(h.models()).available, downloads::kKeepFreeBytes);
  }
}

TEST(ModelFileDownload, ADownloadNeverWritesThroughWhatIsAtItsTemporaryName) {
  const std::string body = bytes(20'000);
  struct Case {
    const char* what;
    bool resumable;
    bool hard;
    std::string text;
  };
  const Case cases[] = {
      {"a link at a speech model's part", true, false,
       "Failed to create file: ggml-small.en-q5_1.bin.part: it is a link, which is never written through"},
      {"a hard link at a speech model's part", true, true,
       "Failed to open partial file for append: ggml-small.en-q5_1.bin.part: it has other names (a hard link), which "
       "are never written through"},
      {"a link at a local model's part", false, false,
       "Failed to create file: gemma-3-1b-it-Q4_K_M.gguf.part: it is a link, which is never written through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFiles h;
    h.hub.publish(whisper(kSmallEn), chunked(body));
    h.hub.publish(kGemmaPath, chunked(body));
    const std::string file = c.resumable ? kSmallEn : kGemma;
    const auto users = test::write_file(h.tmp / "users-own.txt", "the user's own words");
    fs::create_directories(h.models());
    if (c.hard) fs::create_hard_link(users, h.part(file));
    else fs::create_symlink(users, h.part(file));
    EXPECT_EQ(h.fails(c.resumable ? h.speech(kSmallEn) : h.local()), c.text);
    EXPECT_EQ(test::read_file(users), "the user's own words");
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.models() / file)));
  }
}
