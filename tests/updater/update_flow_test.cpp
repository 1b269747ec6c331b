// The update steps against a loopback update server: the check, the download with its
// progress reports and signature, and the installation beside a (small) installed folder.
#include "updater/updater.hpp"

#include "downloads/downloads.hpp"
#include "support/small_disk.hpp"
#include "updater/update_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace fs = std::filesystem;
using namespace tw;

namespace {

struct UpdateFlow : ::testing::Test {
  test::TempDir tmp;
  test::SigningKey key;
  test::UpdateServer server;
  fs::path install_dir = tmp / "opt" / "tallywick";

  UpdateFlow() {
    test::make_installation(install_dir, "0.1.2");
    // Downloads go to the temporary folder: this test's own, so that what is left there can
    // be checked.
    fs::create_directories(tmp / "temp");
    ::setenv("TMPDIR", (tmp / "temp").c_str(), 1);
  }
  ~UpdateFlow() override { ::unsetenv("TMPDIR"); }

  updater::Settings settings() const {
    updater::Settings s;
    s.endpoint = server.manifest_url();
    s.pubkey = key.pubkey_base64();
    s.current_version = "0.1.2";
    s.install_dir = install_dir;
    return s;
  }

  // Packs an installation of `version` and offers it, signed (or as `signature` says).
  std::string publish(std::string_view version, std::optional<std::string> signature = std::nullopt,
                      bool prehashed = true) {
    const fs::path folder = tmp / fmt::format("release-{}", version);
    test::make_installation(folder, version);
    std::string archive = test::pack_folder(folder, tmp / fmt::format("release-{}.tar.gz", version));
    server.set_archive(archive);
    server.offer(version, signature.value_or(key.sign_release(archive, version, prehashed)), updater::platform_target());
    return archive;
  }

  core::UpdateOffer found() {
    auto r = updater::check_for_update(settings());
    EXPECT_TRUE(r) << r.error();
    if (!r || !*r) {
      ADD_FAILURE() << "no update found";
      return {};
    }
    return **r;
  }

  std::string installed_version() const { return test::read_file(install_dir / "installation.json"); }
  // Nothing but the installation itself beside it.
  std::vector<std::string> beside_installation() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(UpdateFlow, SameOrOlderVersionsAreNoUpdate) {
  for (const char* version : {"0.1.2", "v0.1.2", "0.1.1", "0.0.9", "0.1.2-rc.1", "0.1.2+build.7"}) {
    SCOPED_TRACE(version);
    publish(version);
    auto r = updater::check_for_update(settings());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  // A server that answers "no content" has no update either.
  server.set_manifest("", 204);
  auto r = updater::check_for_update(settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(UpdateFlow, ANewerVersionIsOfferedWithItsFields) {
  publish("v0.2.0");
  core::UpdateOffer offer = found();
  EXPECT_EQ(offer.version, "0.2.0");
  EXPECT_EQ(offer.current_version, "0.1.2");
  EXPECT_EQ(offer.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer.body, "What is new in v0.2.0");
  EXPECT_EQ(offer.url, server.archive_url());
  EXPECT_FALSE(offer.signature.empty());
  EXPECT_EQ(server.manifest_requests(), 1);

  // Notes and date are optional.
  server.set_manifest(nlohmann::json{{"version", "0.3.0"},
                                     {"platforms", {{updater::platform_target(), {{"url", server.archive_url()}, {"signature", "c2ln"}}}}}}
                          .dump());
  offer = found();
  EXPECT_EQ(offer.version, "0.3.0");
  EXPECT_FALSE(offer.date);
  EXPECT_FALSE(offer.body);
}

TEST_F(UpdateFlow, ManifestsAndAddressesThatCannotBeUsedFailTheCheck) {
  struct Case {
    std::string manifest;
    int status;
    std::string error;
  };
  const std::string target = updater::platform_target();
  const Case cases[] = {
      {"not json", 200, "The update manifest is not a JSON object"},
      {R"({"notes":"x"})", 200, "The update manifest has no version"},
      {R"({"version":"soon"})", 200, "The update manifest's version 'soon' is not a semantic version"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})", 200,
       "The update manifest offers version 0.2.0 but no build for " + target},
      {R"({"version":"0.2.0","platforms":{")" + target + R"(":{"url":"https://x/y"}}})", 200,
       "The update manifest's build for " + target + " lacks its url or signature"},
      {R"({"version":"0.2.0","platforms":{")" + target + R"(":{"url":"http://releases.example/u.tar.gz","signature":"s"}}})",
       200, "The update's download address is refused: 'http://releases.example/u.tar.gz' is not an https address"},
      {"{}", 404, "Update check failed: the update server answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    server.set_manifest(c.manifest, c.status);
    auto r = updater::check_for_update(settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The endpoint itself must be https (loopback excepted).
  auto s = settings();
  s.endpoint = "http://releases.example/latest.json";
  auto r = updater::check_for_update(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update address is refused: 'http://releases.example/latest.json' is not an https address");
}

TEST_F(UpdateFlow, TheDownloadReportsItsSizeThenEveryChunk) {
  // Large enough to arrive in many chunks.
  const fs::path folder = tmp / "release";
  test::make_installation(folder, "0.2.0");
  std::string noise(3 * 1024 * 1024, '\0');
  randombytes_buf(noise.data(), noise.size());
  test::write_file(folder / "libtallywick-desktop-gtk.so", noise);
  std::string archive = test::pack_folder(folder, tmp / "release.tar.gz");
  server.set_archive(archive);
  server.offer("0.2.0", key.sign_release(archive, "0.2.0"), updater::platform_target());

  std::vector<core::UpdateProgress> reports;
  auto file = updater::download_update(settings(), found(), [&](const core::UpdateProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(test::read_file(*file), archive);
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().kind, core::UpdateProgress::Kind::Started);
  EXPECT_EQ(reports.front().content_length, archive.size());
  EXPECT_EQ(reports.back().kind, core::UpdateProgress::Kind::Finished);
  uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].kind, core::UpdateProgress::Kind::Progress);
    EXPECT_GT(reports[i].chunk_length, 0u);
    sum += reports[i].chunk_length;
  }
  EXPECT_EQ(sum, archive.size());
  fs::remove_all(file->parent_path());
}

TEST_F(UpdateFlow, BadSignaturesAndCutDownloadsAreRefusedAndLeaveNothing) {
  test::SigningKey stranger;
  const std::string archive = publish("0.2.0");
  struct Case {
    const char* what;
    std::string signature;
    std::optional<std::size_t> cut_at;
    std::string error_part;
  };
  const Case cases[] = {
      {"signed by another key", stranger.sign_release(archive, "0.2.0"), std::nullopt, "Update signature check failed: The update was signed with key"},
      {"signature of other bytes", key.sign_release(archive + "x", "0.2.0"), std::nullopt,
       "Update signature check failed: The update's signature does not match the downloaded file"},
      {"not a signature", "bm9wZQ==", std::nullopt, "Update signature check failed: The update signature is not a minisign signature"},
      {"cut short", key.sign_release(archive, "0.2.0"), archive.size() / 2,
       fmt::format("The update download was cut short: {} of {} bytes arrived", archive.size() / 2, archive.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_archive(archive, c.cut_at);
    server.offer("0.2.0", c.signature, updater::platform_target());
    auto file = updater::download_update(settings(), found(), {});
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find(c.error_part), std::string::npos) << file.error();
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tallywick-update-")) << e.path();
  EXPECT_NE(installed_version().find("0.1.2"), std::string::npos);
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
}

TEST_F(UpdateFlow, ADownloadWithoutALengthStopsWhileTheDiskKeepsRoomForTheRest) {
  test::SmallDisk disk(tmp / "temp", downloads::kKeepFreeBytes + (32u << 20));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  server.set_archive(std::string(96u << 20, 'u'));
  server.announce_length(false);
  server.offer("0.2.0", key.sign_release("the release", "0.2.0"), updater::platform_target());
  auto file = updater::download_update(settings(), found(), {});
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("The update download was refused: it needs more than ")) << file.error();
  EXPECT_GE(fs::space(tmp / "temp").available, downloads::kKeepFreeBytes);
  EXPECT_TRUE(test::entry_names(tmp / "temp").empty());
}

TEST_F(UpdateFlow, AnInstallSwapsTheFolderAndKeepsThePreviousUntilTheNextStart) {
  publish("0.2.0", std::nullopt, /*prehashed=*/false);
  auto offer = found();
  auto file = updater::download_update(settings(), offer, {});
  ASSERT_TRUE(file) << file.error();
  fs::permissions(install_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(updater::install_update(settings(), offer, *file));

  EXPECT_NE(installed_version().find("0.2.0"), std::string::npos);
  auto run = platform::run_process({(install_dir / "tallywick").string()}, {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "Tallywick 0.2.0\n");
  // The installation keeps the access it had.
  EXPECT_EQ(fs::status(install_dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // The previous version waits beside it until the restarted program runs.
  const fs::path previous = updater::previous_installation(install_dir);
  EXPECT_EQ(previous.filename(), ".tallywick.previous");
  EXPECT_NE(test::read_file(previous / "installation.json").find("0.1.2"), std::string::npos);
  EXPECT_EQ(beside_installation(), (std::vector<std::string>{".tallywick.previous", "tallywick"}));
  updater::remove_update_leftovers(install_dir);
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
  fs::remove_all(file->parent_path());
}

TEST_F(UpdateFlow, AFailedSwapLeavesTheInstallationAsItWas) {
  publish("0.2.0");
  auto offer = found();
  auto file = updater::download_update(settings(), offer, {});
  ASSERT_TRUE(file) << file.error();
  const std::string before = installed_version();

  struct Case {
    const char* what;
    int exchange_errno;
    int failing_rename;  // which rename fails (1-based), 0 none
    std::string error;
  };
  const Case cases[] = {
      {"the exchange fails", EIO, 0, "Failed to put the update in place: Input/output error"},
      {"no exchange; moving the installation aside fails", EINVAL, 1,
       "Failed to move the installation aside: Permission denied"},
      {"no exchange; moving the update in fails, the installation is put back", EINVAL, 2,
       "Failed to put the update in place: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ops = updater::SwapOps::system();
    int renames = 0;
    ops.exchange = [&](const fs::path&, const fs::path&) { return c.exchange_errno; };
    auto real_rename = ops.rename;
    ops.rename = [&](const fs::path& a, const fs::path& b) { return ++renames == c.failing_rename ? EACCES : real_rename(a, b); };
    auto r = updater::install_update(settings(), offer, *file, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(installed_version(), before);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
  }
  // Without an atomic exchange the two renames do the swap.
  auto ops = updater::SwapOps::system();
  ops.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  ASSERT_TRUE(updater::install_update(settings(), offer, *file, ops));
  EXPECT_NE(installed_version().find("0.2.0"), std::string::npos);
  fs::remove_all(file->parent_path());
}

TEST_F(UpdateFlow, ArchivesThatAreNoSafeInstallationAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error_part;
  };
  const Case cases[] = {
      {"a link out of the folder", [](const fs::path& d) {
         test::make_installation(d, "0.2.0");
         fs::create_symlink("/etc/passwd", d / "passwd");
       }, "Archive link 'passwd' points outside the target directory"},
      {"no executable", [](const fs::path& d) {
         test::make_installation(d, "0.2.0");
         fs::remove(d / "tallywick");
       }, "The update archive holds no installation"},
      {"no installation file", [](const fs::path& d) {
         test::make_installation(d, "0.2.0");
         fs::remove(d / "installation.json");
       }, "The update archive holds no installation"},
      {"a setuid program", [](const fs::path& d) {
         test::make_installation(d, "0.2.0");
         fs::permissions(d / "tallywick", fs::perms::set_uid, fs::perm_options::add);
       }, "Archive member 'tallywick' has the setuid or setgid bit, which is not unpacked"},
      {"a FIFO", [](const fs::path& d) {
         test::make_installation(d, "0.2.0");
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
       }, "Archive member 'pipe' is a FIFO, which is not unpacked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp / fmt::format("bad-{}", n);
    c.make(folder);
    std::string archive = test::pack_folder(folder, tmp / fmt::format("bad-{}.tar.gz", n++));
    auto file = test::write_file(tmp / "update.tar.gz", archive);
    core::UpdateOffer offer;
    offer.version = "0.2.0";
    offer.signature = key.sign_release(archive, "0.2.0");
    auto r = updater::install_update(settings(), offer, file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_NE(installed_version().find("0.1.2"), std::string::npos);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
  }
  // A member named with ".." is refused before anything is unpacked.
  const fs::path folder = tmp / "dots";
  test::make_installation(folder, "0.2.0");
  auto r = platform::run_process({"tar", "czf", (tmp / "dots.tar.gz").string(), "-C", folder.string(), "--transform",
                                  "s,^\\./icons,../icons,", "--absolute-names", "."},
                                 test::on_path());
  ASSERT_TRUE(r && r->success());
  core::UpdateOffer offer;
  offer.version = "0.2.0";
  offer.signature = key.sign_release(test::read_file(tmp / "dots.tar.gz"), "0.2.0");
  auto refused = updater::install_update(settings(), offer, tmp / "dots.tar.gz");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("points outside the target directory"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(install_dir.parent_path() / "icons"));

  // An archive whose signature fails is not even unpacked.
  offer.signature = key.sign_release("something else", "0.2.0");
  refused = updater::install_update(settings(), offer, tmp / "dots.tar.gz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Update signature check failed: The update's signature does not match the downloaded file");
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
}

TEST_F(UpdateFlow, OnlyAnInstalledCopyOutsideThePortableEditionUpdatesItself) {
  const std::string archive = publish("0.2.0");
  auto file = test::write_file(tmp / "update.tar.gz", archive);
  auto offer = found();
  // A build folder: the executable without the installation file. It asks no server, so
  // its check fails saying why (never "no newer version"), and an install is refused.
  fs::remove(install_dir / "installation.json");
  const int asked = server.manifest_requests();
  auto self_update = updater::make_self_update(settings());
  auto none = self_update->check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Update check failed: " + install_dir.string() +
                              " is not an installed copy of Tallywick, so no update server was asked");
  EXPECT_EQ(server.manifest_requests(), asked);
  auto r = updater::install_update(settings(), offer, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), install_dir.string() + " is not an installed copy of Tallywick, so it cannot update itself");
  test::make_installation(install_dir, "0.1.2");
  test::write_file(install_dir / ".portable", "");
  r = updater::install_update(settings(), offer, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The portable edition is updated by hand from the download page");
  none = self_update->check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Update check failed: the portable edition is updated by hand from the download page, so no update server "
            "was asked");
  EXPECT_EQ(server.manifest_requests(), asked);
  // An installed copy asks.
  fs::remove(install_dir / ".portable");
  auto offered = self_update->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
}

// The Debian package's copy says "kind": "package" in its installation file: the package
// manager brings its updates, so it asks no server and never replaces itself, whatever its
// updater settings say; a self-contained folder ("kind": "folder") updates itself.
TEST_F(UpdateFlow, ACopyThePackageManagerOwnsNeverReplacesItself) {
  const std::string archive = publish("0.2.0");
  auto file = test::write_file(tmp / "update.tar.gz", archive);
  auto offer = found();
  core::UpdaterConfig builtin;
  builtin.endpoints = {server.manifest_url()};
  builtin.pubkey = key.pubkey_base64();
  auto marker = [&](std::string_view kind) {
    test::write_file(install_dir / "installation.json",
                     nlohmann::json{{"version", "0.1.2"}, {"kind", kind}}.dump());
    auto s = updater::settings_for(builtin, "0.1.2", install_dir / "tallywick");
    EXPECT_TRUE(s) << s.error();
    return *s;
  };

  const int asked = server.manifest_requests();
  auto packaged = marker("package");
  EXPECT_TRUE(packaged.package_managed);
  auto check = updater::make_self_update(packaged)->check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "Update check failed: " + install_dir.string() +
                               " was installed by the system's package manager, which brings its updates, so it is "
                               "not replaced from here; no update server was asked");
  EXPECT_EQ(server.manifest_requests(), asked);
  auto r = updater::install_update(packaged, offer, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), install_dir.string() +
                           " was installed by the system's package manager, which brings its updates, so it is not "
                           "replaced from here");
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
  EXPECT_EQ(nlohmann::json::parse(installed_version())["version"], "0.1.2");

  auto folder = marker("folder");
  EXPECT_FALSE(folder.package_managed);
  auto offered = updater::make_self_update(folder)->check();
  ASSERT_TRUE(offered && *offered) << (offered ? "no offer" : offered.error());
  EXPECT_TRUE(updater::install_update(folder, offer, file));

  test::write_file(install_dir / "installation.json", R"({"version": "0.2.0", "kind": 1})");
  auto bad = updater::settings_for(builtin, "0.1.2", install_dir / "tallywick");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("\"kind\" is not a text"), std::string::npos) << bad.error();
}

TEST_F(UpdateFlow, TheInstallationFileMayNameItsOwnEndpointAndKey) {
  core::UpdaterConfig builtin;
  builtin.endpoints = {"https://releases.tallywick.app/latest.json"};
  builtin.pubkey = key.pubkey_base64();
  auto s = updater::settings_for(builtin, "0.1.2", install_dir / "tallywick");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoint, "https://releases.tallywick.app/latest.json");
  EXPECT_EQ(s->install_dir, install_dir);
  EXPECT_EQ(s->executable, "tallywick");

  test::SigningKey own;
  test::write_file(install_dir / "installation.json",
                   nlohmann::json{{"version", "0.1.2"},
                                  {"updater", {{"endpoints", {server.manifest_url()}}, {"pubkey", own.pubkey_base64()}}}}
                       .dump());
  s = updater::settings_for(builtin, "0.1.2", install_dir / "tallywick");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->endpoint, server.manifest_url());
  EXPECT_EQ(s->pubkey, own.pubkey_base64());

  const std::string bad[] = {
      R"({"updater":{"endpoints":[]}})",
      R"({"updater":{"endpoints":["https://a/latest.json","https://b/latest.json"]}})",
      R"({"updater":{"pubkey":"bm90IGEga2V5"}})",
      R"({"updater":"x"})",
      "[",
  };
  for (const auto& text : bad) {
    test::write_file(install_dir / "installation.json", text);
    s = updater::settings_for(builtin, "0.1.2", install_dir / "tallywick");
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().starts_with("The update settings in " + (install_dir / "installation.json").string() +
                                      " are invalid"))
        << s.error();
  }
}

TEST_F(UpdateFlow, ASignatureMadeForAnotherReleaseOrKeyIsRefusedBeforeTheDownload) {
  test::SigningKey stranger;
  // An older release's archive, correctly signed for what it is.
  const fs::path folder = tmp / "release-0.0.9";
  test::make_installation(folder, "0.0.9");
  const std::string archive = test::pack_folder(folder, tmp / "release-0.0.9.tar.gz");
  server.set_archive(archive);
  const std::string target = updater::platform_target();
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a replayed older release", key.sign(archive, true, "tallywick 0.0.9 " + target),
       "Update signature check failed: the archive was signed as 'tallywick 0.0.9 " + target +
           "', not as version 9.9.9 for " + target},
      {"another platform's build", key.sign(archive, true, "tallywick 9.9.9 linux-riscv64"),
       "Update signature check failed: the archive was signed as 'tallywick 9.9.9 linux-riscv64', not as version "
       "9.9.9 for " +
           target},
      {"a version that only starts alike", key.sign(archive, true, "tallywick 9.9.9-rc.1 " + target),
       "Update signature check failed: the archive was signed as 'tallywick 9.9.9-rc.1 " + target +
           "', not as version 9.9.9 for " + target},
      {"an unknown key", stranger.sign_release(archive, "9.9.9"),
       "Update signature check failed: The update was signed with key " + stranger.id_text() +
           ", not with the configured key " + key.id_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.offer("9.9.9", c.signature, target);
    auto file = updater::download_update(settings(), found(), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
    EXPECT_EQ(server.archive_requests(), 0);
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tallywick-update-")) << e.path();
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
}

TEST_F(UpdateFlow, TheArchivesOwnVersionMustBeTheOfferedOneAndNewerThanTheRunningOne) {
  struct Case {
    const char* inside;   // installation.json's version
    const char* offered;  // what the manifest and the signature name
    std::string error;
  };
  const Case cases[] = {
      {"0.0.9", "9.9.9", "Update refused: the archive holds version 0.0.9, not the offered 9.9.9"},
      {"0.1.2", "0.1.2", "Update refused: the archive's version 0.1.2 is not newer than the running 0.1.2"},
      {"0.1.1", "0.1.1", "Update refused: the archive's version 0.1.1 is not newer than the running 0.1.2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inside);
    const fs::path folder = tmp / fmt::format("release-{}", n);
    test::make_installation(folder, c.inside);
    const std::string archive = test::pack_folder(folder, tmp / fmt::format("release-{}.tar.gz", n++));
    core::UpdateOffer offer;
    offer.version = c.offered;
    offer.signature = key.sign_release(archive, c.offered);
    auto r = updater::install_update(settings(), offer, test::write_file(tmp / "update.tar.gz", archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_NE(installed_version().find("0.1.2"), std::string::npos);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"tallywick"});
  }
}

TEST_F(UpdateFlow, TheManifestsSizeCapsTheDownload) {
  const std::string archive = publish("0.2.0");
  nlohmann::json manifest = {{"version", "0.2.0"},
                             {"platforms",
                              {{updater::platform_target(),
                                {{"url", server.archive_url()},
                                 {"signature", key.sign_release(archive, "0.2.0")},
                                 {"size", archive.size() - 1}}}}}};
  server.set_manifest(manifest.dump());
  auto offer = found();
  EXPECT_EQ(offer.size, archive.size() - 1);
  auto file = updater::download_update(settings(), offer, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), fmt::format("The update download was refused: the server announced {} bytes, more than the {} "
                                      "expected",
                                      archive.size(), archive.size() - 1));
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tallywick-update-")) << e.path();

  // The size it gives is what arrives: the download goes through.
  manifest["platforms"][updater::platform_target()]["size"] = archive.size();
  server.set_manifest(manifest.dump());
  file = updater::download_update(settings(), found(), {});
  ASSERT_TRUE(file) << file.error();
  fs::remove_all(file->parent_path());
  manifest["platforms"][updater::platform_target()]["size"] = "large";
  server.set_manifest(manifest.dump());
  auto r = updater::check_for_update(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update manifest's size for " + updater::platform_target() + " is not a number of bytes");
}
