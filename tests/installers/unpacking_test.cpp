// The installers unpack exactly what their checks read: archives that hide members from one
// reader behind a format or header another reader takes differently, served by the loopback
// model hub, leave nothing but the checked members, and the disk use stays that small
// while the install runs.
#include "installers/installers.hpp"

#include "fakes/model_hub/fake_model_hub.hpp"
#include "support/command_harness.hpp"
#include "platform/process/process.hpp"
#include "support/archive_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>

using namespace tw;
namespace fs = std::filesystem;

namespace installer_unpacking {

const std::string kDiarReleases = "/diar/releases/download/";
const std::string kEmbeddingAssetPath = kDiarReleases + "speaker-recongition-models/nemo_en_titanet_small.onnx";
const std::string kSegmentationAssetPath = kDiarReleases + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kZipAssetPath = "/maker/releases/download/whisperx-v1/whisperx-sidecar-linux-x64.zip";
constexpr const char* kSegmentationDir = "sherpa-onnx-pyannote-segmentation-3-0";
// What each hidden member holds: far more than any checked member.
constexpr uint64_t kHiddenBytes = 64ull << 20;

std::string packed(std::vector<std::string> argv, const fs::path& cwd, const fs::path& out) {
  auto r = platform::run_process(argv, {.working_dir = cwd, .search_path = true});
  EXPECT_TRUE(r && r->success()) << argv[0] << ": " << (r ? r->stderr_text : r.error().message);
  return test::read_file(out);
}

// A 7-Zip archive holding a large file, with a small ZIP appended: a ZIP reader finds the
// ZIP's directory at the end, a reader of any format the 7-Zip at the start.
std::string seven_zip_with_zip_appended(const fs::path& work) {
  const fs::path hidden = work / "hidden", shown = work / "shown";
  test::write_file(hidden / "whisperx-sidecar", "#!/bin/sh\necho 7z\n");
  test::write_zeros(hidden / "payload.bin", kHiddenBytes);
  test::write_file(shown / "whisperx-sidecar", "#!/bin/sh\necho zip\n");
  return packed({"bsdtar", "-cf", (work / "a.7z").string(), "--format", "7zip", "."}, hidden, work / "a.7z") +
         packed({"bsdtar", "-cf", (work / "b.zip").string(), "--format", "zip", "."}, shown, work / "b.zip");
}

// A pax global header saying "size=0" before a GNU dumpdir: a reader that applies it reads
// the dumpdir's listing as the member hidden in it (with a size of its own); one that does
// not sees a folder and skips its listing.
std::string global_size_before_dumpdir() {
  // "<length> <keyword>=<value>\n", the length counting its own digits.
  auto record = [](std::string_view keyword, uint64_t value) {
    const std::string body = fmt::format(" {}={}\n", keyword, value);
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
  };
  const std::string model = std::string(kSegmentationDir) + "/model.onnx";
  // The listing: a local size for the hidden member, then the member without its contents.
  std::string listing = test::tar_bytes({{"././@PaxHeader", 'x', 0644, record("size", kHiddenBytes)},
                                         {model, '0', 0644, "", "", 0, uint64_t{0}}});
  listing.resize(listing.size() - 1024);  // no end-of-archive blocks
  std::string tar = test::tar_bytes({{"././@PaxGlobal", 'g', 0644, record("size", 0)},
                                     {std::string(kSegmentationDir) + "/", 'D', 0755, listing}});
  tar.resize(tar.size() - 1024);
  tar += std::string(kHiddenBytes, '\0');  // the hidden member's contents
  tar += std::string(1024, '\0');
  return test::bzip2(tar);
}

// The bytes of regular files below `dir`, as the disk holds them.
uint64_t disk_use(const fs::path& dir) {
  uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) used += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return used;
}

// Runs `install` while another thread keeps reading the disk use below `dir`; the most it saw.
template <class F>
uint64_t peak_disk_use_during(const fs::path& dir, F install) {
  std::atomic<bool> done{false};
  auto watcher = std::async(std::launch::async, [&] {
    uint64_t peak = 0;
    while (!done) peak = std::max(peak, disk_use(dir));
    return std::max(peak, disk_use(dir));
  });
  install();
  done = true;
  return watcher.get();
}

// The files below `dir` with their contents (a large one by its size alone).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->symlink_status())) continue;
    const auto size = fs::file_size(it->path(), ec);
    out[it->path().lexically_relative(dir).string()] =
        size > 4096 ? fmt::format("<{} bytes>", size) : test::read_file(it->path());
  }
  return out;
}

}  // namespace installer_unpacking

using namespace installer_unpacking;

TEST(InstallerUnpacking, MembersHiddenFromTheCheckAreNeverWritten) {
  struct Case {
    const char* what;
    std::function<void(test::FakeModelHub&, const fs::path&)> publish;
    std::function<std::expected<void, std::string>(core::Application&, core::AppState&)> install;
    std::string refusal;  // empty: the install succeeds
    std::function<fs::path(const core::AppState&)> installed;
    std::map<std::string, std::string> files;
  };
  const Case cases[] = {
      {"a 7-Zip archive with a ZIP appended",
       [](test::FakeModelHub& hub, const fs::path& work) {
         hub.publish(kZipAssetPath, {.content = seven_zip_with_zip_appended(work)});
       },
       [](core::Application& app, core::AppState& st) { return installers::install_whisperx(app, st, "hf_t"); }, "",
       [](const core::AppState& st) { return st.bin_dir / "whisperx-sidecar"; },
       {{"whisperx-sidecar", "#!/bin/sh\necho zip\n"}}},
      {"a pax global size before a GNU dumpdir",
       [](test::FakeModelHub& hub, const fs::path&) {
         hub.publish(kEmbeddingAssetPath, {.content = "EMBEDDING"});
         hub.publish(kSegmentationAssetPath, {.content = global_size_before_dumpdir()});
       },
       [](core::Application& app, core::AppState& st) { return installers::set_up_diarization(app, st); },
       "Archive member 'sherpa-onnx-pyannote-segmentation-3-0' is a folder that claims ",
       [](const core::AppState& st) { return st.models_dir / "diarization"; },
       {{"embedding.onnx", "EMBEDDING"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::CommandHarness h;
    test::FakeModelHub hub;
    h.state->downloads.diarization_releases = hub.url("/diar");
    h.state->downloads.sidecar_releases = hub.url("/maker");
    const fs::path work = h.tmp / "archives";
    c.publish(hub, work);
    std::expected<void, std::string> done;
    const uint64_t peak = peak_disk_use_during(h.data_dir(), [&] { done = c.install(*h.app, *h.state); });
    if (c.refusal.empty()) EXPECT_TRUE(done) << done.error();
    else EXPECT_TRUE(!done && done.error().starts_with(c.refusal)) << (done ? "installed" : done.error());
    EXPECT_EQ(files_below(c.installed(*h.state)), c.files);
    // The database and the served archive are all the disk holds.
    EXPECT_LT(peak, 4u << 20) << "peak disk use " << peak;
  }
}
