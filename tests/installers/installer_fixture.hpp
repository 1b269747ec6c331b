// The installers' test fixture: archives built at test time (GNU tar with bzip2, bsdtar for
// ZIP) served by the loopback model hub, a running application and state for the progress
// events, the set-ups called as the commands call them, and what an install left behind.
#pragma once

#include "support/command_harness.hpp"

#include "fakes/model_hub/fake_model_hub.hpp"
#include "installers/installers.hpp"
#include "platform/process/process.hpp"
#include "support/archive_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::test {

namespace installer_fixture {

namespace fs = std::filesystem;

inline constexpr const char* kExe = "sherpa-onnx-offline-speaker-diarization";
inline const std::string kDiar = "/diar/releases/download/";
inline const std::string kEmbeddingPath = kDiar + "speaker-recongition-models/nemo_en_titanet_small.onnx";
inline const std::string kSegmentationPath = kDiar + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
inline const std::string kCliPath = kDiar + "v1.12.37/sherpa-onnx-v1.12.36-linux-x64-shared.tar.bz2";
inline const std::string kSidecarPath = "/maker/releases/download/whisperx-v1/whisperx-sidecar-linux-x64.zip";
inline const std::string kModelsPath = "/maker/releases/download/whisperx-v1/whisperx-models-small.zip";

inline void run(std::vector<std::string> argv, const fs::path& cwd) {
  auto r = platform::run_process(argv, {.working_dir = cwd, .search_path = true});
  ASSERT_TRUE(r && r->success()) << argv[0] << ": " << (r ? r->stderr_text : r.error().message);
}

// Packs everything below `root` (or the given members) into an archive and answers its bytes.
inline std::string pack(const fs::path& root, const fs::path& out, std::vector<std::string> extra = {},
                        std::vector<std::string> members = {"."}) {
  std::vector<std::string> argv;
  if (out.extension() == ".zip") argv = {"bsdtar", "-cf", out.string(), "--format", "zip"};
  else argv = {"tar", "-cjf", out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), members.begin(), members.end());
  run(argv, root);
  return test::read_file(out);
}

inline test::HubFile served(std::string bytes, bool paced = false) {
  test::HubFile f;
  f.content = std::move(bytes);
  f.chunk_bytes = std::max<size_t>(1, f.content.size() / 5 + 1);
  if (paced) f.chunk_delay = std::chrono::milliseconds(10);
  return f;
}

inline bool executable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// An installer's outcome for EXPECT_TRUE: success, or a failure that shows its text.
inline ::testing::AssertionResult succeeded(const std::expected<void, std::string>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << r.error();
}

// The failure text of an installer call that must fail ("" when it succeeded, which fails
// the test).
inline std::string failure(const std::expected<void, std::string>& r) {
  EXPECT_FALSE(r) << "it succeeded";
  return r ? std::string() : r.error();
}

struct Installers : test::CommandHarness {
  test::FakeModelHub hub;
  fs::path work;
  int archives = 0;

  Installers() {
    state->downloads.diarization_releases = hub.url("/diar");
    state->downloads.sidecar_releases = hub.url("/maker");
    work = tmp / "archives";
    fs::create_directories(work);
  }
  // A fresh folder to build an archive's tree in.
  fs::path tree() { return work / ("tree" + std::to_string(++archives)); }
  fs::path out(std::string_view name) { return work / (std::to_string(++archives) + std::string(name)); }

  std::string segmentation_archive() {
    auto root = tree();
    test::write_file(root / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx", "SEGMENTATION");
    test::write_file(root / "sherpa-onnx-pyannote-segmentation-3-0" / "README.md", "readme");
    return pack(root, out(".tar.bz2"), {}, {"sherpa-onnx-pyannote-segmentation-3-0"});
  }
  // The tool two folders deep with its libraries beside it.
  std::string cli_archive() {
    auto root = tree();
    auto bin = root / "sherpa-onnx-v1.12.36-linux-x64-shared" / "bin";
    test::write_file(bin / kExe, "#!/bin/sh\necho diarize\n");
    fs::permissions(bin / kExe, fs::perms::owner_all);
    for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so.1.17.1", "libsherpa-onnx-core.so",
                            "libkaldi-native-fbank-core.so"})
      test::write_file(bin / lib, lib);
    test::write_file(bin / "sherpa-onnx-offline", "another tool");
    // Only the program's folder and a sibling "lib" folder hold its libraries.
    test::write_file(root / "sherpa-onnx-v1.12.36-linux-x64-shared" / "plugins" / "libunrelated.so", "x");
    return pack(root, out(".tar.bz2"));
  }
  void publish_diarization(bool paced = false) {
    hub.publish(kEmbeddingPath, served("EMBEDDING-MODEL-BYTES", paced));
    hub.publish(kSegmentationPath, served(segmentation_archive(), paced));
    hub.publish(kCliPath, served(cli_archive(), paced));
  }
  // The tool in "bin/" and its libraries in the sibling "lib/", as Linux releases lay them
  // out: versioned names with links between them, names in other letter cases.
  std::string cli_archive_with_lib_folder() {
    auto root = tree();
    auto pkg = root / "sherpa-onnx-v1.12.36-linux-x64-shared";
    test::write_file(pkg / "bin" / kExe, "#!/bin/sh\necho diarize\n");
    fs::permissions(pkg / "bin" / kExe, fs::perms::owner_all);
    test::write_file(pkg / "lib" / "libonnxruntime.so.1.17.1", "onnxruntime");
    fs::create_symlink("libonnxruntime.so.1.17.1", pkg / "lib" / "libonnxruntime.so.1");
    fs::create_symlink("libonnxruntime.so.1", pkg / "lib" / "libonnxruntime.so");
    test::write_file(pkg / "lib" / "libsherpa-onnx-c-api.so", "c-api");
    test::write_file(pkg / "lib" / "LibKaldi-Native-Fbank-Core.SO", "fbank");
    // A link to a file elsewhere inside the archive: the file it leads to is installed.
    test::write_file(pkg / "share" / "core.bin", "core");
    fs::create_symlink("../share/core.bin", pkg / "lib" / "libsherpa-onnx-core.so");
    test::write_file(pkg / "lib" / "README", "not a library");
    return pack(root, out(".tar.bz2"));
  }
  std::string sidecar_archive() {
    auto root = tree();
    test::write_file(root / "whisperx-sidecar", "#!/bin/sh\n");
    test::write_file(root / "_internal" / "lib.py", "print()");
    return pack(root, out(".zip"));
  }
  std::string models_archive() {
    auto root = tree();
    test::write_file(root / "faster-whisper-small" / "model.bin", "weights");
    return pack(root, out(".zip"));
  }
  fs::path diar() const { return state->models_dir / "diarization"; }
  std::vector<std::string> leftovers(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
      auto n = e.path().filename().string();
      if (n.find("part") != std::string::npos || n.find("tar") != std::string::npos || n.find("extract") != std::string::npos ||
          n.find("staging") != std::string::npos || n.find(".zip") != std::string::npos || n.starts_with(".installing"))
        out.push_back(n);
    }
    return out;
  }
  // The set-ups as the commands call them.
  ::testing::AssertionResult set_up() { return succeeded(installers::set_up_diarization(*app, *state)); }
  std::string set_up_fails() { return failure(installers::set_up_diarization(*app, *state)); }
  ::testing::AssertionResult install(const std::optional<std::string>& token = std::nullopt) {
    return succeeded(installers::install_whisperx(*app, *state, token));
  }
  std::string install_fails(const std::optional<std::string>& token = std::nullopt) {
    return failure(installers::install_whisperx(*app, *state, token));
  }
  std::vector<nlohmann::json> payloads(std::string_view event) {
    std::vector<nlohmann::json> out;
    for (auto& e : events(event)) out.push_back(e.payload);
    return out;
  }
};

}  // namespace installer_fixture

}  // namespace tw::test
