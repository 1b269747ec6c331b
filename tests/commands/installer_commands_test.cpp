// The diarisation set-up and the sidecar installation against archives built at test time
// (GNU tar with bzip2, bsdtar for ZIP) served by the loopback model hub: each step's success
// and failure, status rows, malicious archives, staging, the event sequence, the guards.
#include "support/command_harness.hpp"

#include "common/sha256.hpp"
#include "fakes/model_hub/fake_model_hub.hpp"
#include "platform/process/process.hpp"
#include "storage/settings_repo.hpp"
#include "support/archive_files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace tw;
namespace fs = std::filesystem;
using test::bzip2;
using test::tar_bytes;
using test::TarMember;

namespace {

constexpr const char* kExe = "sherpa-onnx-offline-speaker-diarization";
const std::string kDiar = "/diar/releases/download/";
const std::string kEmbeddingPath = kDiar + "speaker-recongition-models/nemo_en_titanet_small.onnx";
const std::string kSegmentationPath = kDiar + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kCliPath = kDiar + "v1.12.37/sherpa-onnx-v1.12.36-linux-x64-shared.tar.bz2";
const std::string kSidecarPath = "/maker/releases/download/whisperx-v1/whisperx-sidecar-linux-x64.zip";
const std::string kModelsPath = "/maker/releases/download/whisperx-v1/whisperx-models-small.zip";

void run(std::vector<std::string> argv, const fs::path& cwd) {
  auto r = platform::run_process(argv, {.working_dir = cwd, .search_path = true});
  ASSERT_TRUE(r && r->success()) << argv[0] << ": " << (r ? r->stderr_text : r.error().message);
}

// Packs everything below `root` (or the given members) into an archive and answers its bytes.
std::string pack(const fs::path& root, const fs::path& out, std::vector<std::string> extra = {},
                 std::vector<std::string> members = {"."}) {
  std::vector<std::string> argv;
  if (out.extension() == ".zip") argv = {"bsdtar", "-cf", out.string(), "--format", "zip"};
  else argv = {"tar", "-cjf", out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), members.begin(), members.end());
  run(argv, root);
  return test::read_file(out);
}

test::HubFile served(std::string bytes, bool paced = false) {
  test::HubFile f;
  f.content = std::move(bytes);
  f.chunk_bytes = std::max<size_t>(1, f.content.size() / 5 + 1);
  if (paced) f.chunk_delay = std::chrono::milliseconds(10);
  return f;
}

bool executable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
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
  std::vector<nlohmann::json> payloads(std::string_view event) {
    std::vector<nlohmann::json> out;
    for (auto& e : events(event)) out.push_back(e.payload);
    return out;
  }
};

}  // namespace

TEST(DiarizationCommands, StatusRowsFollowTheInstalledFiles) {
  Installers h;
  EXPECT_EQ(h.ok("diarization_model_status"), nlohmann::json::parse(R"j([
    {"id":"segmentation","name":"Pyannote Segmentation 3.0","sizeMb":6,"downloaded":false},
    {"id":"embedding","name":"NeMo TitaNet Small","sizeMb":24,"downloaded":false},
    {"id":"cli","name":"Sherpa-ONNX Diarization CLI","sizeMb":8,"downloaded":false}])j"));
}

TEST(DiarizationCommands, ASetUpInstallsTheModelsTheToolAndItsLibraries) {
  Installers h;
  test::LogCapture cap;
  h.publish_diarization(true);
  EXPECT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.diar() / "embedding.onnx"), "EMBEDDING-MODEL-BYTES");
  EXPECT_EQ(test::read_file(h.diar() / "segmentation.onnx"), "SEGMENTATION");
  EXPECT_TRUE(executable(h.state->bin_dir / kExe));
  for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so.1.17.1", "libsherpa-onnx-core.so",
                          "libkaldi-native-fbank-core.so"})
    EXPECT_EQ(test::read_file(h.state->bin_dir / lib), lib);
  EXPECT_FALSE(fs::exists(h.state->bin_dir / "sherpa-onnx-offline"));
  EXPECT_FALSE(fs::exists(h.state->bin_dir / "libunrelated.so"));
  EXPECT_FALSE(fs::exists(h.state->bin_dir / "plugins"));
  EXPECT_TRUE(h.leftovers(h.diar()).empty());
  EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  for (const auto& row : h.ok("diarization_model_status")) EXPECT_EQ(row["downloaded"], true);

  // Each file on its own scale, percents strictly rising to 100, no closing event.
  for (const char* id : {"diar-embedding", "diar-segmentation", "diar-cli"}) {
    std::vector<int> percents;
    for (auto& p : h.payloads("diar-model-download-progress"))
      if (p["modelId"] == id) percents.push_back(p["percent"]);
    ASSERT_FALSE(percents.empty()) << id;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end(), std::less_equal<>())) << id;
    EXPECT_EQ(percents.back(), 100) << id;
  }
  EXPECT_TRUE(cap.contains(log::Level::Info, "sherpa-onnx CLI installed"));

  // Everything present: no request, no event, only the success line.
  const auto requests = h.hub.requests().size();
  h.clear_events();
  cap.clear();
  EXPECT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
  EXPECT_EQ(h.hub.requests().size(), requests);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(cap.contains("Diarization models and CLI downloaded successfully"));
  EXPECT_FALSE(cap.contains("Downloading diarization model"));
}

TEST(DiarizationCommands, AFailedStepKeepsWhatWasInstalledBeforeAndNothingHalfDone) {
  Installers h;
  h.publish_diarization();
  test::HubFile missing;
  missing.status = 404;
  h.hub.publish(kCliPath, missing);
  EXPECT_EQ(h.err("download_diarization_models"), "Download failed: HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(h.diar() / "embedding.onnx"));
  EXPECT_TRUE(fs::exists(h.diar() / "segmentation.onnx"));
  EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));

  // A tool archive without the tool.
  auto root = h.tree();
  test::write_file(root / "pkg" / "bin" / "libsherpa-onnx-c-api.so", "lib");
  h.hub.publish(kCliPath, served(pack(root, h.out(".tar.bz2"))));
  EXPECT_EQ(h.err("download_diarization_models"), std::string("Could not find ") + kExe + " in the downloaded archive");
  EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  EXPECT_FALSE(fs::exists(h.state->bin_dir / "libsherpa-onnx-c-api.so"));

  // A library that cannot be put in place fails the install before anything of it reaches
  // "bin": neither the tool nor any other of its libraries, whichever comes first.
  h.hub.publish(kCliPath, served(h.cli_archive()));
  const std::vector<std::string> libraries = {"libsherpa-onnx-c-api.so", "libonnxruntime.so.1.17.1",
                                              "libsherpa-onnx-core.so", "libkaldi-native-fbank-core.so"};
  for (const auto& blocked : libraries) {
    SCOPED_TRACE(blocked);
    test::write_file(h.state->bin_dir / blocked / "in the way", "");
    auto text = h.err("download_diarization_models");
    EXPECT_TRUE(text.starts_with("Failed to copy CLI library " + blocked + ": ")) << text;
    EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));
    for (const auto& other : libraries)
      if (other != blocked) EXPECT_FALSE(fs::exists(fs::symlink_status(h.state->bin_dir / other))) << other;
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
    fs::remove_all(h.state->bin_dir / blocked);
  }
}

TEST(DiarizationCommands, TheToolsLibrariesComeFromBesideItOrASiblingLibFolderWithTheirLinks) {
  struct Case {
    const char* layout;
    std::function<std::string(Installers&)> archive;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::pair<std::string, std::string>> links;  // name, target
  };
  const std::vector<Case> cases = {
      {"beside the program", [](Installers& h) { return h.cli_archive(); },
       {{"libsherpa-onnx-c-api.so", "libsherpa-onnx-c-api.so"},
        {"libonnxruntime.so.1.17.1", "libonnxruntime.so.1.17.1"},
        {"libsherpa-onnx-core.so", "libsherpa-onnx-core.so"},
        {"libkaldi-native-fbank-core.so", "libkaldi-native-fbank-core.so"}},
       {}},
      {"sibling lib folder", [](Installers& h) { return h.cli_archive_with_lib_folder(); },
       {{"libonnxruntime.so.1.17.1", "onnxruntime"},
        {"libsherpa-onnx-c-api.so", "c-api"},
        {"LibKaldi-Native-Fbank-Core.SO", "fbank"},
        {"libsherpa-onnx-core.so", "core"}},
       {{"libonnxruntime.so.1", "libonnxruntime.so.1.17.1"}, {"libonnxruntime.so", "libonnxruntime.so.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Installers h;
    h.publish_diarization();
    h.hub.publish(kCliPath, served(c.archive(h)));
    ASSERT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
    const fs::path bin = h.state->bin_dir;
    EXPECT_TRUE(executable(bin / kExe));
    for (const auto& [name, content] : c.files) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bin / name))) << name;
      EXPECT_EQ(test::read_file(bin / name), content) << name;
    }
    for (const auto& [name, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(bin / name))) << name;
      EXPECT_EQ(fs::read_symlink(bin / name), target) << name;
      EXPECT_EQ(test::read_file(bin / name), "onnxruntime") << name;
    }
    EXPECT_FALSE(fs::exists(bin / "README"));
    EXPECT_FALSE(fs::exists(bin / "core.bin"));
    EXPECT_TRUE(h.leftovers(bin).empty());
  }
}

TEST(DiarizationCommands, MaliciousArchivesAreRefusedAndLeaveNothing) {
  const fs::path outside = fs::temp_directory_path() / "tallywick-outside-target";
  struct Case {
    const char* name;
    std::function<std::string(Installers&)> archive;
    std::string text;  // prefix
  } cases[] = {
      {"absolute member",
       [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / kExe, "tool");
         return pack(root, h.out(".tar.bz2"), {"-P"}, {(root / kExe).string()});
       },
       "Archive member '/"},
      {"dot-dot member",
       [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "pkg" / kExe, "tool");
         return pack(root, h.out(".tar.bz2"), {"--transform", "s,^pkg,../pkg,"}, {"pkg"});
       },
       "Archive member '../pkg"},
      {"link out",
       [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "pkg" / kExe, "tool");
         fs::create_symlink(outside, root / "pkg" / "libsherpa-onnx-c-api.so");
         return pack(root, h.out(".tar.bz2"), {}, {"pkg"});
       },
       "Archive link 'pkg/libsherpa-onnx-c-api.so' points outside the target directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installers h;
    h.publish_diarization();
    h.hub.publish(kCliPath, served(c.archive(h)));
    auto text = h.err("download_diarization_models");
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  }
  EXPECT_FALSE(fs::exists(outside));

  // A link loop is never followed: the tool beside it installs.
  Installers h;
  h.publish_diarization();
  auto root = h.tree();
  test::write_file(root / "pkg" / kExe, "tool");
  fs::create_symlink("b", root / "pkg" / "a");
  fs::create_symlink("a", root / "pkg" / "b");
  fs::create_directory_symlink(".", root / "pkg" / "self");
  h.hub.publish(kCliPath, served(pack(root, h.out(".tar.bz2"))));
  EXPECT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.state->bin_dir / kExe), "tool");

  // A segmentation model that is a link out is refused and not installed.
  Installers s;
  s.publish_diarization();
  auto seg = s.tree();
  fs::create_directories(seg / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::create_symlink("/etc/hostname", seg / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  s.hub.publish(kSegmentationPath, served(pack(seg, s.out(".tar.bz2"), {}, {"sherpa-onnx-pyannote-segmentation-3-0"})));
  EXPECT_EQ(s.err("download_diarization_models"), "Archive link 'model.onnx' points outside the target directory");
  EXPECT_FALSE(fs::exists(s.diar() / "segmentation.onnx"));
  EXPECT_TRUE(s.leftovers(s.diar()).empty());
}

TEST(DiarizationCommands, LinkChainsDeepTreesAndSpecialMembersAreRefusedBeforeAnythingIsInstalled) {
  // The tool with its library folder, and one hostile addition each.
  auto tool = [](const std::vector<TarMember>& extra) {
    std::vector<TarMember> members{{"pkg/bin/" + std::string(kExe), '0', 0755, "#!/bin/sh\n"},
                                   {"pkg/lib/libsherpa-onnx-c-api.so", '0', 0644, "c-api"}};
    members.insert(members.end(), extra.begin(), extra.end());
    return bzip2(tar_bytes(members));
  };
  std::string folders, back, out, deep = "pkg/";
  for (int i = 1; i <= 30; ++i) folders += fmt::format("d{}/", i);
  for (int i = 0; i < 30; ++i) back += "../";
  for (int i = 0; i < 33; ++i) out += "../";
  for (int i = 0; i < 70; ++i) deep += "d/";
  struct Case {
    const char* what;
    std::vector<TarMember> extra;
    std::string text;
  };
  const Case cases[] = {
      // "sh" leads back to pkg/lib, so the second link's ".." steps climb out of the archive,
      // although its text alone reads as staying inside.
      {"a link chain that leaves",
       {{"pkg/lib/" + folders + "sh", '2', 0777, "", back},
        {"pkg/lib/libleak.so", '2', 0777, "", folders + "sh/" + out + "etc/hostname"}},
       "Archive link 'pkg/lib/libleak.so' points outside the target directory"},
      {"a tree 70 folders deep", {{deep + "libdeep.so", '0', 0644, "x"}},
       "Archive member '" + deep + "libdeep.so' lies more than 64 folders deep"},
      {"a device node", {{"pkg/lib/libnull.so", '3', 0666}},
       "Archive member 'pkg/lib/libnull.so' is a device node, which is not unpacked"},
      {"a FIFO", {{"pkg/lib/libpipe.so", '6', 0644}}, "Archive member 'pkg/lib/libpipe.so' is a FIFO, which is not unpacked"},
      {"a hard link", {{"pkg/lib/libhard.so", '1', 0644, "", "pkg/lib/libsherpa-onnx-c-api.so"}},
       "Archive member 'pkg/lib/libhard.so' is a hard link, which is not unpacked"},
      {"a setuid library", {{"pkg/lib/libsuid.so", '0', 04755, "x"}},
       "Archive member 'pkg/lib/libsuid.so' has the setuid or setgid bit, which is not unpacked"},
      {"a member behind a link", {{"pkg/up", '2', 0777, "", ".."}, {"pkg/up/lib/libbehind.so", '0', 0644, "x"}},
       "Archive member 'pkg/up/lib/libbehind.so' lies behind the link 'pkg/up'"},
      {"more than it could unpack", {{"pkg/lib/libhuge.so", '0', 0644, "", "", 0, uint64_t{1} << 40}},
       "The archive unpacks to more than 1073.7 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installers h;
    h.publish_diarization();
    h.hub.publish(kCliPath, served(tool(c.extra)));
    EXPECT_EQ(h.err("download_diarization_models"), c.text);
    EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));
    for (const auto& m : c.extra)
      EXPECT_FALSE(fs::exists(fs::symlink_status(h.state->bin_dir / fs::path(m.name).filename()))) << m.name;
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  }
}

TEST(DiarizationCommands, TheToolAndItsLibrariesGetFixedModesWhateverTheArchiveSays) {
  Installers h;
  h.publish_diarization();
  h.hub.publish(kCliPath, served(bzip2(tar_bytes({{"pkg", '5', 0777, "", "", 4242},
                                                   {"pkg/bin", '5', 0777, "", "", 4242},
                                                   {"pkg/bin/" + std::string(kExe), '0', 0777, "#!/bin/sh\n", "", 4242},
                                                   {"pkg/bin/libsherpa-onnx-c-api.so", '0', 0777, "c-api", "", 4242}}))));
  ASSERT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
  for (auto [name, mode] : {std::pair{std::string(kExe), 0755u}, std::pair{std::string("libsherpa-onnx-c-api.so"), 0644u}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((h.state->bin_dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
}

TEST(DiarizationCommands, DigestsRedirectsAndOneSetUpAtATime) {
  Installers h;
  h.publish_diarization();
  h.state->downloads.sha256["nemo_en_titanet_small.onnx"] = common::sha256_hex("something else");
  auto text = h.err("download_diarization_models");
  EXPECT_TRUE(text.starts_with("Download checksum mismatch for nemo_en_titanet_small.onnx: ")) << text;
  EXPECT_FALSE(fs::exists(h.diar() / "embedding.onnx"));
  EXPECT_TRUE(h.leftovers(h.diar()).empty());
  h.state->downloads.sha256["nemo_en_titanet_small.onnx"] = common::sha256_hex("EMBEDDING-MODEL-BYTES");

  test::HubFile away;
  away.redirect_to = "http://releases.example/model.onnx";
  h.hub.publish(kEmbeddingPath, away);
  EXPECT_EQ(h.err("download_diarization_models"),
            "Download request failed: redirect refused: 'http://releases.example/model.onnx' is not an https address");

  auto slow = served("EMBEDDING-MODEL-BYTES");
  slow.chunk_bytes = 2;
  slow.chunk_delay = std::chrono::milliseconds(50);
  h.hub.publish(kEmbeddingPath, slow);
  h.clear_events();
  auto first = std::async(std::launch::async, [&] { return h.call("download_diarization_models"); });
  ASSERT_TRUE(h.wait_for_event("diar-model-download-progress"));
  EXPECT_EQ(h.err("download_diarization_models"), "Diarization model setup is already running");
  EXPECT_EQ(first.get(), core::CommandReply("null"));
}

TEST(WhisperxCommands, StatusFollowsTheSidecarTheModelsAndTheToken) {
  Installers h;
  auto status = [&] { return h.ok("check_whisperx_status"); };
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":false,"modelsInstalled":false,"hfTokenSet":false,"ready":false})"));
  ASSERT_TRUE(storage::save_hf_token(*h.state->db, "  \t "));
  EXPECT_EQ(status()["hfTokenSet"], false);
  ASSERT_TRUE(storage::save_hf_token(*h.state->db, "hf_x"));
  fs::create_directories(h.state->models_dir / "whisperx");
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":false,"modelsInstalled":true,"hfTokenSet":true,"ready":false})"));
  fs::remove(h.state->models_dir / "whisperx");
  test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":true,"modelsInstalled":false,"hfTokenSet":true,"ready":true})"));
}

TEST(WhisperxCommands, AFullInstallSendsEachStagesEventsInOrder) {
  Installers h;
  h.hub.publish(kSidecarPath, served(h.sidecar_archive(), true));
  h.hub.publish(kModelsPath, served(h.models_archive(), true));
  EXPECT_EQ(h.call("download_whisperx", {{"hfToken", nullptr}}), core::CommandReply("null"));
  EXPECT_TRUE(executable(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar"));
  EXPECT_EQ(test::read_file(h.state->models_dir / "whisperx" / "faster-whisper-small" / "model.bin"), "weights");
  EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  EXPECT_TRUE(h.leftovers(h.state->models_dir).empty());
  EXPECT_EQ(h.ok("check_whisperx_status")["ready"], true);

  auto ev = h.payloads("whisperx-download-progress");
  for (auto [stage, label, number] : {std::tuple{"sidecar", "Downloading speaker engine", 1},
                                      std::tuple{"models", "Downloading speaker models", 2}}) {
    std::vector<nlohmann::json> of;
    for (auto& e : ev)
      if (e["stage"] == stage) of.push_back(e);
    ASSERT_GE(of.size(), 4u) << stage;
    EXPECT_EQ(of.front()["message"], std::string(label) + "...");
    EXPECT_EQ(of.front()["percent"], 0);
    for (size_t i = 1; i + 2 < of.size(); ++i)
      EXPECT_EQ(of[i]["message"], fmt::format("{}... {}%", label, of[i]["percent"].get<int>()));
    EXPECT_EQ(of[of.size() - 2]["message"], fmt::format("Extracting {}...", stage));
    EXPECT_EQ(of.back()["message"], std::string(label) + " complete");
    EXPECT_EQ(of.back()["percent"], 100);
    for (auto& e : of) {
      EXPECT_EQ(e["stageNumber"], number);
      EXPECT_EQ(e["totalStages"], 2);
    }
  }
  EXPECT_EQ(ev.front()["stage"], "sidecar");
  EXPECT_EQ(ev.back()["stage"], "models");
}

TEST(WhisperxCommands, TheTokenIsStoredAloneAndDecidesTheModelsStage) {
  Installers h;
  // A stored text the record reader would rewrite: saving the whole record would change it.
  ASSERT_TRUE(storage::set_setting(*h.state->db, "vad_threshold", "0.50"));
  test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  test::LogCapture cap;
  EXPECT_EQ(h.call("download_whisperx", {{"hfToken", "  hf_abc  "}}), core::CommandReply("null"));
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");
  EXPECT_EQ(storage::get_setting(*h.state->db, "vad_threshold").value(), "0.50");
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.hub.requests().empty());
  EXPECT_FALSE(cap.any_text_contains("hf_abc"));
  // A blank token changes nothing.
  EXPECT_EQ(h.call("download_whisperx", {{"hfToken", "   "}}), core::CommandReply("null"));
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");
  // One with a line break inside would become a header of its own in the sidecar's requests.
  EXPECT_EQ(h.err("download_whisperx", {{"hfToken", "hf_x\r\nX-Injected: 1"}}),
            "The HuggingFace token holds a line break or another control character; enter it on one line, as given");
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");

  // No sidecar, a token: the sidecar downloads, the models stage is one event.
  Installers t;
  t.hub.publish(kSidecarPath, served(t.sidecar_archive()));
  EXPECT_EQ(t.call("download_whisperx", {{"hfToken", "hf_new"}}), core::CommandReply("null"));
  auto models = t.payloads("whisperx-download-progress").back();
  EXPECT_EQ(models, nlohmann::json::parse(R"({"stage":"models","stageNumber":2,"totalStages":2,"downloadedBytes":0,"totalBytes":0,"percent":100,"message":"HuggingFace token saved — models will download on first use"})"));
  EXPECT_TRUE(t.hub.requests_to(kModelsPath).empty());

  // Sidecar present, no models, no token: one skip event, then the models download.
  Installers m;
  test::write_file(m.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  m.hub.publish(kModelsPath, served(m.models_archive()));
  EXPECT_EQ(m.call("download_whisperx"), core::CommandReply("null"));
  auto first = m.payloads("whisperx-download-progress").front();
  EXPECT_EQ(first["message"], "Speaker engine already installed");
  EXPECT_EQ(first["percent"], 100);
}

TEST(WhisperxCommands, FailuresLeaveNoHalfInstalledStage) {
  {  // 404 for the models: the text names label, status and address; the sidecar stays.
    Installers h;
    h.hub.publish(kSidecarPath, served(h.sidecar_archive()));
    test::HubFile missing;
    missing.status = 404;
    h.hub.publish(kModelsPath, missing);
    EXPECT_EQ(h.err("download_whisperx"),
              "Downloading speaker models failed: HTTP 404 Not Found. Ensure the release artifacts exist at " +
                  h.hub.url(kModelsPath));
    EXPECT_EQ(h.ok("check_whisperx_status")["sidecarInstalled"], true);
    EXPECT_EQ(h.ok("check_whisperx_status")["modelsInstalled"], false);
  }
  {  // A models archive that does not unpack leaves no models folder behind.
    Installers h;
    test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
    h.hub.publish(kModelsPath, served("this is not a zip archive"));
    auto text = h.err("download_whisperx");
    EXPECT_TRUE(text.starts_with("Failed to extract models: ")) << text;
    EXPECT_FALSE(fs::exists(h.state->models_dir / "whisperx"));
    EXPECT_TRUE(h.leftovers(h.state->models_dir).empty());
  }
  {  // A sidecar archive without the program at its top.
    Installers h;
    auto root = h.tree();
    test::write_file(root / "nested" / "whisperx-sidecar", "");
    h.hub.publish(kSidecarPath, served(pack(root, h.out(".zip"))));
    h.hub.publish(kModelsPath, served(h.models_archive()));
    EXPECT_EQ(h.err("download_whisperx"),
              "Installation incomplete: sidecar=false, models=true. Check logs for details.");
    EXPECT_FALSE(fs::exists(h.state->bin_dir / "whisperx-sidecar" / "nested"));
  }
}

TEST(WhisperxCommands, MaliciousZipsAreRefused) {
  const fs::path outside = fs::temp_directory_path() / "tallywick-zip-outside";
  struct Case {
    const char* name;
    std::function<std::string(Installers&)> archive;
    std::string text;
  } cases[] = {
      {"absolute", [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "whisperx-sidecar", "x");
         return pack(root, h.out(".zip"), {"-P"}, {(root / "whisperx-sidecar").string()});
       }, "Archive member '/"},
      {"dot-dot", [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "whisperx-sidecar", "x");
         return pack(root, h.out(".zip"), {"-s", ",^whisperx-sidecar,../whisperx-sidecar,"}, {"whisperx-sidecar"});
       }, "Archive member '../whisperx-sidecar' points outside the target directory"},
      {"link out", [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "whisperx-sidecar", "x");
         fs::create_symlink(outside, root / "escape");
         return pack(root, h.out(".zip"));
       }, "Archive link 'escape' points outside the target directory"},
      // d/up leads back to the top, so two more ".." climb out, though the text alone
      // reads "d/up".
      {"link chain out", [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "whisperx-sidecar", "x");
         fs::create_directories(root / "d");
         fs::create_symlink("..", root / "d" / "up");
         fs::create_symlink("d/up/d/up/../../home", root / "home-link");
         return pack(root, h.out(".zip"));
       }, "Archive link 'home-link' points outside the target directory"},
      {"deep tree", [&](Installers& h) {
         auto root = h.tree();
         test::write_file(root / "whisperx-sidecar", "x");
         fs::path deep = root;
         for (int i = 0; i < 70; ++i) deep /= "d";
         test::write_file(deep / "f", "x");
         return pack(root, h.out(".zip"), {}, {"whisperx-sidecar", "d"});
       }, "Archive member 'd/d/d/d/d/d/d/d/d/d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installers h;
    h.hub.publish(kSidecarPath, served(c.archive(h)));
    auto text = h.err("download_whisperx", {{"hfToken", "hf_t"}});
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_EQ(h.ok("check_whisperx_status")["sidecarInstalled"], false);
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  }
  EXPECT_FALSE(fs::exists(outside));
}

TEST(WhisperxCommands, TheSidecarsFilesBelongToTheProgramsUserWithOrdinaryModes) {
  Installers h;
  auto root = h.tree();
  test::write_file(root / "whisperx-sidecar", "#!/bin/sh\n");
  test::write_file(root / "_internal" / "lib.py", "print()");
  fs::permissions(root / "whisperx-sidecar", fs::perms::all);
  fs::permissions(root / "_internal" / "lib.py",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  fs::permissions(root / "_internal", fs::perms::all);
  h.hub.publish(kSidecarPath, served(pack(root, h.out(".zip"), {"--uid", "4242", "--gid", "4242"})));
  ASSERT_EQ(h.call("download_whisperx", {{"hfToken", "hf_t"}}), core::CommandReply("null"));
  const fs::path dir = h.state->bin_dir / "whisperx-sidecar";
  for (auto [name, mode] : {std::pair{"whisperx-sidecar", 0755u}, std::pair{"_internal", 0755u},
                            std::pair{"_internal/lib.py", 0644u}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
}

TEST(WhisperxCommands, OneInstallationAtATime) {
  Installers h;
  auto slow = served(h.sidecar_archive());
  slow.chunk_bytes = 16;
  slow.chunk_delay = std::chrono::milliseconds(20);
  h.hub.publish(kSidecarPath, slow);
  auto first = std::async(std::launch::async, [&] { return h.call("download_whisperx", {{"hfToken", "hf_t"}}); });
  ASSERT_TRUE(h.wait_for_event("whisperx-download-progress"));
  EXPECT_EQ(h.err("download_whisperx"), "WhisperX installation is already running");
  EXPECT_EQ(first.get(), core::CommandReply("null"));
}
