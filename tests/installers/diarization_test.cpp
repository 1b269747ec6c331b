// The diarisation set-up against archives served by the loopback model hub: each step's
// success and failure, malicious archives, the tool's libraries and modes, staging, the
// progress events, the digest, redirects and the one-at-a-time guard.
#include "installer_fixture.hpp"

#include "common/sha256.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace tw;
using namespace tw::test::installer_fixture;
namespace fs = std::filesystem;
using test::bzip2;
using test::tar_bytes;
using test::TarMember;

TEST(DiarizationSetUp, ASetUpInstallsTheModelsTheToolAndItsLibraries) {
  Installers h;
  test::LogCapture cap;
  h.publish_diarization(true);
  EXPECT_TRUE(h.set_up());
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
  for (const auto& row : installers::diarization_status(*h.state)) EXPECT_TRUE(row.downloaded) << row.id;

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
  EXPECT_TRUE(h.set_up());
  EXPECT_EQ(h.hub.requests().size(), requests);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(cap.contains("Diarization models and CLI downloaded successfully"));
  EXPECT_FALSE(cap.contains("Downloading diarization model"));
}


TEST(DiarizationSetUp, AFailedStepKeepsWhatWasInstalledBeforeAndNothingHalfDone) {
  Installers h;
  h.publish_diarization();
  test::HubFile missing;
  missing.status = 404;
  h.hub.publish(kCliPath, missing);
  EXPECT_EQ(h.set_up_fails(), "Download failed: HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(h.diar() / "embedding.onnx"));
  EXPECT_TRUE(fs::exists(h.diar() / "segmentation.onnx"));
  EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));

  // A tool archive without the tool.
  auto root = h.tree();
  test::write_file(root / "pkg" / "bin" / "libsherpa-onnx-c-api.so", "lib");
  h.hub.publish(kCliPath, served(pack(root, h.out(".tar.bz2"))));
  EXPECT_EQ(h.set_up_fails(), std::string("Could not find ") + kExe + " in the downloaded archive");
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
    auto text = h.set_up_fails();
    EXPECT_TRUE(text.starts_with("Failed to copy CLI library " + blocked + ": ")) << text;
    EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));
    for (const auto& other : libraries)
      if (other != blocked) EXPECT_FALSE(fs::exists(fs::symlink_status(h.state->bin_dir / other))) << other;
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
    fs::remove_all(h.state->bin_dir / blocked);
  }
}


TEST(DiarizationSetUp, TheToolsLibrariesComeFromBesideItOrASiblingLibFolderWithTheirLinks) {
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
    ASSERT_TRUE(h.set_up());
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


TEST(DiarizationSetUp, MaliciousArchivesAreRefusedAndLeaveNothing) {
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
    auto text = h.set_up_fails();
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
  EXPECT_TRUE(h.set_up());
  EXPECT_EQ(test::read_file(h.state->bin_dir / kExe), "tool");

  // A segmentation model that is a link out is refused and not installed.
  Installers s;
  s.publish_diarization();
  auto seg = s.tree();
  fs::create_directories(seg / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::create_symlink("/etc/hostname", seg / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  s.hub.publish(kSegmentationPath, served(pack(seg, s.out(".tar.bz2"), {}, {"sherpa-onnx-pyannote-segmentation-3-0"})));
  EXPECT_EQ(s.set_up_fails(), "Archive link 'model.onnx' points outside the target directory");
  EXPECT_FALSE(fs::exists(s.diar() / "segmentation.onnx"));
  EXPECT_TRUE(s.leftovers(s.diar()).empty());
}


TEST(DiarizationSetUp, LinkChainsDeepTreesAndSpecialMembersAreRefusedBeforeAnythingIsInstalled) {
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
    EXPECT_EQ(h.set_up_fails(), c.text);
    EXPECT_FALSE(fs::exists(h.state->bin_dir / kExe));
    for (const auto& m : c.extra)
      EXPECT_FALSE(fs::exists(fs::symlink_status(h.state->bin_dir / fs::path(m.name).filename()))) << m.name;
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  }
}


TEST(DiarizationSetUp, TheToolAndItsLibrariesGetFixedModesWhateverTheArchiveSays) {
  Installers h;
  h.publish_diarization();
  h.hub.publish(kCliPath, served(bzip2(tar_bytes({{"pkg", '5', 0777, "", "", 4242},
                                                   {"pkg/bin", '5', 0777, "", "", 4242},
                                                   {"pkg/bin/" + std::string(kExe), '0', 0777, "#!/bin/sh\n", "", 4242},
                                                   {"pkg/bin/libsherpa-onnx-c-api.so", '0', 0777, "c-api", "", 4242}}))));
  ASSERT_TRUE(h.set_up());
  for (auto [name, mode] : {std::pair{std::string(kExe), 0755u}, std::pair{std::string("libsherpa-onnx-c-api.so"), 0644u}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((h.state->bin_dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
}


TEST(DiarizationSetUp, DigestsRedirectsAndOneSetUpAtATime) {
  Installers h;
  h.publish_diarization();
  h.state->downloads.sha256["nemo_en_titanet_small.onnx"] = common::sha256_hex("something else");
  auto text = h.set_up_fails();
  EXPECT_TRUE(text.starts_with("Download checksum mismatch for nemo_en_titanet_small.onnx: ")) << text;
  EXPECT_FALSE(fs::exists(h.diar() / "embedding.onnx"));
  EXPECT_TRUE(h.leftovers(h.diar()).empty());
  h.state->downloads.sha256["nemo_en_titanet_small.onnx"] = common::sha256_hex("EMBEDDING-MODEL-BYTES");

  test::HubFile away;
  away.redirect_to = "http://releases.example/model.onnx";
  h.hub.publish(kEmbeddingPath, away);
  EXPECT_EQ(h.set_up_fails(),
            "Download request failed: redirect refused: 'http://releases.example/model.onnx' is not an https address");

  auto slow = served("EMBEDDING-MODEL-BYTES");
  slow.chunk_bytes = 2;
  slow.chunk_delay = std::chrono::milliseconds(50);
  h.hub.publish(kEmbeddingPath, slow);
  h.clear_events();
  auto first = std::async(std::launch::async, [&] { return h.set_up(); });
  ASSERT_TRUE(h.wait_for_event("diar-model-download-progress"));
  EXPECT_EQ(h.set_up_fails(), "Diarization model setup is already running");
  EXPECT_TRUE(first.get());
}
