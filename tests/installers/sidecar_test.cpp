// The speech-engine sidecar installation against ZIP archives served by the loopback model
// hub: the stages' events, the token, failures that leave no half-installed stage,
// malicious archives, the files' owner and modes, and the one-at-a-time guard.
#include "installer_fixture.hpp"

#include "downloads/downloads.hpp"
#include "storage/settings_repo.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace tw;
using namespace tw::test::installer_fixture;
namespace fs = std::filesystem;

TEST(SidecarInstall, AFullInstallSendsEachStagesEventsInOrder) {
  Installers h;
  h.hub.publish(kSidecarPath, served(h.sidecar_archive(), true));
  h.hub.publish(kModelsPath, served(h.models_archive(), true));
  EXPECT_TRUE(h.install());
  EXPECT_TRUE(executable(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar"));
  EXPECT_EQ(test::read_file(h.state->models_dir / "whisperx" / "faster-whisper-small" / "model.bin"), "weights");
  EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  EXPECT_TRUE(h.leftovers(h.state->models_dir).empty());
  EXPECT_TRUE(installers::whisperx_status(*h.state).ready);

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


TEST(SidecarInstall, TheTokenIsStoredAloneAndDecidesTheModelsStage) {
  Installers h;
  // A stored text the record reader would rewrite: saving the whole record would change it.
  ASSERT_TRUE(storage::set_setting(*h.state->db, "vad_threshold", "0.50"));
  test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  test::LogCapture cap;
  EXPECT_TRUE(h.install("  hf_abc  "));
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");
  EXPECT_EQ(storage::get_setting(*h.state->db, "vad_threshold").value(), "0.50");
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.hub.requests().empty());
  EXPECT_FALSE(cap.any_text_contains("hf_abc"));
  // A blank token changes nothing.
  EXPECT_TRUE(h.install("   "));
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");
  // One with a line break inside would become a header of its own in the sidecar's requests.
  EXPECT_EQ(h.install_fails("hf_x\r\nX-Injected: 1"),
            "The HuggingFace token holds a line break or another control character; enter it on one line, as given");
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_abc");

  // No sidecar, a token: the sidecar downloads, the models stage is one event.
  Installers t;
  t.hub.publish(kSidecarPath, served(t.sidecar_archive()));
  EXPECT_TRUE(t.install("hf_new"));
  auto models = t.payloads("whisperx-download-progress").back();
  EXPECT_EQ(models, nlohmann::json::parse(R"({"stage":"models","stageNumber":2,"totalStages":2,"downloadedBytes":0,"totalBytes":0,"percent":100,"message":"HuggingFace token saved — models will download on first use"})"));
  EXPECT_TRUE(t.hub.requests_to(kModelsPath).empty());

  // Sidecar present, no models, no token: one skip event, then the models download.
  Installers m;
  test::write_file(m.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  m.hub.publish(kModelsPath, served(m.models_archive()));
  EXPECT_TRUE(m.install());
  auto first = m.payloads("whisperx-download-progress").front();
  EXPECT_EQ(first["message"], "Speaker engine already installed");
  EXPECT_EQ(first["percent"], 100);
}


TEST(SidecarInstall, FailuresLeaveNoHalfInstalledStage) {
  {  // 404 for the models: the text names label, status and address; the sidecar stays.
    Installers h;
    h.hub.publish(kSidecarPath, served(h.sidecar_archive()));
    test::HubFile missing;
    missing.status = 404;
    h.hub.publish(kModelsPath, missing);
    EXPECT_EQ(h.install_fails(),
              "Downloading speaker models failed: HTTP 404 Not Found. Ensure the release artifacts exist at " +
                  h.hub.url(kModelsPath));
    EXPECT_TRUE(installers::whisperx_status(*h.state).sidecar_installed);
    EXPECT_FALSE(installers::whisperx_status(*h.state).models_installed);
  }
  {  // A models archive that does not unpack leaves no models folder behind.
    Installers h;
    test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
    h.hub.publish(kModelsPath, served("this is not a zip archive"));
    auto text = h.install_fails();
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
    EXPECT_EQ(h.install_fails(),
              "Installation incomplete: sidecar=false, models=true. Check logs for details.");
    EXPECT_FALSE(fs::exists(h.state->bin_dir / "whisperx-sidecar" / "nested"));
  }
}


TEST(SidecarInstall, MaliciousZipsAreRefused) {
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
    auto text = h.install_fails("hf_t");
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_FALSE(installers::whisperx_status(*h.state).sidecar_installed);
    EXPECT_TRUE(h.leftovers(h.state->bin_dir).empty());
  }
  EXPECT_FALSE(fs::exists(outside));
}


TEST(SidecarInstall, TheSidecarsFilesBelongToTheProgramsUserWithOrdinaryModes) {
  Installers h;
  auto root = h.tree();
  test::write_file(root / "whisperx-sidecar", "#!/bin/sh\n");
  test::write_file(root / "_internal" / "lib.py", "print()");
  fs::permissions(root / "whisperx-sidecar", fs::perms::all);
  fs::permissions(root / "_internal" / "lib.py",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  fs::permissions(root / "_internal", fs::perms::all);
  h.hub.publish(kSidecarPath, served(pack(root, h.out(".zip"), {"--uid", "4242", "--gid", "4242"})));
  ASSERT_TRUE(h.install("hf_t"));
  const fs::path dir = h.state->bin_dir / "whisperx-sidecar";
  for (auto [name, mode] : {std::pair{"whisperx-sidecar", 0755u}, std::pair{"_internal", 0755u},
                            std::pair{"_internal/lib.py", 0644u}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
}


TEST(SidecarInstall, OneInstallationAtATime) {
  Installers h;
  auto slow = served(h.sidecar_archive());
  slow.chunk_bytes = 16;
  slow.chunk_delay = std::chrono::milliseconds(20);
  h.hub.publish(kSidecarPath, slow);
  auto first = std::async(std::launch::async, [&] { return h.install("hf_t"); });
  ASSERT_TRUE(h.wait_for_event("whisperx-download-progress"));
  EXPECT_EQ(h.install_fails(), "WhisperX installation is already running");
  EXPECT_TRUE(first.get());
}

TEST(SidecarInstall, AnArchiveOfUnknownLengthStopsWhileTheDiskKeepsRoomForTheRest) {
  Installers h;
  const fs::path folder = h.state->bin_dir;
  // Room for the program's reserve and a little more, and a gigabyte without a length.
  test::SmallDisk disk(folder, downloads::kKeepFreeBytes + (64u << 20));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  test::HubFile endless;
  endless.generated_size = uint64_t{1} << 30;
  endless.send_length = false;
  endless.chunk_bytes = 1 << 20;
  h.hub.publish(kSidecarPath, endless);
  auto text = h.install_fails("hf_t");
  EXPECT_TRUE(text.starts_with("Not enough free disk space for the download: more than ")) << text;
  EXPECT_GE(fs::space(folder).available, downloads::kKeepFreeBytes);
}
