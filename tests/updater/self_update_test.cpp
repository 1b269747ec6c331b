// The installed program updates itself: `cmake --install` lays out the folder, the running
// program finds the newer version on a loopback update server, refuses an archive whose
// signature fails, installs the signed one through the page's operations, and the restart
// runs the new version, which removes the previous folder.
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

#include "common/base64.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tw;

namespace {

// The bridge's path of a shell operation, as the page's layer encodes it.
std::string op(std::string_view plugin, std::string_view operation) {
  return fmt::format("plugin%3A{}%7C{}", plugin, operation);
}

void set_update_settings(const fs::path& installation_file, const test::UpdateServer& server,
                         const test::SigningKey& key, std::string_view version) {
  auto j = nlohmann::json::parse(test::read_file(installation_file));
  j["version"] = version;
  j["updater"] = {{"endpoints", {server.manifest_url()}}, {"pubkey", key.pubkey_base64()}};
  test::write_file(installation_file, j.dump(2));
}

// Collects the "updater://progress" frames of the program's event stream.
class EventStream {
 public:
  EventStream(int port, std::string token) {
    thread_ = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      c.Get("/events", {{"X-Tallywick-Token", token}}, [this](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        text_.append(data, n);
        return !stop_;
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(std::string_view part, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (text().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false};
};

}  // namespace

TEST(SelfUpdate, TheInstalledProgramUpdatesItselfAndTheRestartRunsTheNewVersion) {
  test::TempDir tmp;
  test::SigningKey key, stranger;
  test::UpdateServer server;

  // The install step's folder.
  const fs::path installed = tmp / "opt" / "tallywick";
  auto install = platform::run_process({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", installed.string()}, {});
  ASSERT_TRUE(install && install->success()) << (install ? install->stderr_text + install->stdout_text : install.error().message);
  for (const char* f : {"tallywick", "installation.json", "icons/32x32.png", "icons/128x128.png"})
    EXPECT_TRUE(fs::is_regular_file(installed / f)) << f;
#ifdef TALLYWICK_HAVE_DESKTOP_MODULE
  EXPECT_TRUE(fs::is_regular_file(installed / "libtallywick-desktop-gtk.so"));
#endif
  auto marker = nlohmann::json::parse(test::read_file(installed / "installation.json"));
  EXPECT_EQ(marker["version"], "0.1.2");
  EXPECT_EQ(marker["identifier"], "com.tallywick.app");
  set_update_settings(installed / "installation.json", server, key, "0.1.2");

  // The next release: the same folder with the program of version 0.9.0.
  const fs::path next = tmp / "next";
  fs::copy(installed, next, fs::copy_options::recursive);
  fs::copy_file(NEXT_RELEASE_EXE, next / "tallywick", fs::copy_options::overwrite_existing);
  set_update_settings(next / "installation.json", server, key, "0.9.0");
  const std::string archive = test::pack_folder(next, tmp / "tallywick-0.9.0-linux.tar.gz");
  server.set_archive(archive);

  test::TempDir home;
  test::RunningApp app(home.path(), (installed / "tallywick").string());
  ASSERT_TRUE(app.wait_for_address());
  EventStream events(app.port, app.token);

  // The same version: nothing to install.
  server.offer("0.1.2", key.sign_release(archive, "0.1.2"), updater::platform_target());
  auto r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");

  // A newer version whose archive is signed by another key is found but not installed.
  server.offer("0.9.0", stranger.sign_release(archive, "0.9.0"), updater::platform_target());
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  auto found = nlohmann::json::parse(r->body);
  EXPECT_EQ(found["version"], "0.9.0");
  EXPECT_EQ(found["currentVersion"], "0.1.2");
  EXPECT_EQ(found["body"], "What is new in 0.9.0");
  r = app.call(op("updater", "download_and_install"), nlohmann::json{{"rid", found["rid"]}, {"onEvent", "bad"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("Update signature check failed: The update was signed with key " + stranger.id_text()),
            std::string::npos)
      << r->body;
  EXPECT_EQ(nlohmann::json::parse(test::read_file(installed / "installation.json"))["version"], "0.1.2");
  EXPECT_FALSE(fs::exists(updater::previous_installation(installed)));

  // The signed one installs, with its progress on the event stream.
  server.offer("0.9.0", key.sign_release(archive, "0.9.0"), updater::platform_target());
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r && r->status == 200);
  found = nlohmann::json::parse(r->body);
  r = app.call(op("updater", "download_and_install"), nlohmann::json{{"rid", found["rid"]}, {"onEvent", "update-1"}}.dump(), 120);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(events.wait_for(R"("channel":"update-1","event":"Finished")")) << events.text();
  EXPECT_NE(events.text().find(fmt::format(R"("channel":"update-1","event":"Started","data":{{"contentLength":{}}})", archive.size())),
            std::string::npos);
  EXPECT_NE(events.text().find(R"("channel":"update-1","event":"Progress")"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(installed / "installation.json"))["version"], "0.9.0");
  // The running program still answers, and the previous folder waits for the restart.
  ASSERT_TRUE(fs::is_directory(updater::previous_installation(installed)));
  r = app.call(op("app", "version"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"0.1.2\"");

  // The restart runs the new version, which removes the previous folder.
  r = app.call(op("process", "restart"), "{}");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(app.wait_for_address(60s));
  r = app.call(op("app", "version"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"0.9.0\"");
  r = app.call("get_app_mode", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  bool removed = false;
  for (int i = 0; i < 500 && !removed; ++i) {
    removed = !fs::exists(updater::previous_installation(installed));
    if (!removed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(removed);
  EXPECT_NE((app.out() + app.err()).find("Update installed"), std::string::npos);

  // Now on the newest version: no update.
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "null");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
}

namespace {

struct Ran {
  bool ok = false;
  std::string out;  // standard output and error together
};

Ran run(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv, test::on_path());
  if (!r) return {false, r.error().message};
  return {r->success(), r->stdout_text + r->stderr_text};
}

// A minisign key pair made with the minisign program, as a maker makes theirs (no password).
struct MinisignKey {
  fs::path pub, sec;
  std::string pubkey_base64() const { return base64::encode(test::read_file(pub)); }
  // The key's id as the updater writes it: 16 hexadecimal digits.
  std::string id() const {
    const std::string text = test::read_file(pub);
    const std::string marker = "minisign public key ";
    const auto at = text.find(marker) + marker.size();
    std::string hex = text.substr(at, text.find('\n', at) - at);
    return std::string(16 - std::min<std::size_t>(16, hex.size()), '0') + hex;
  }
};

MinisignKey make_minisign_key(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKey k{dir / "release.pub", dir / "release.key"};
  auto made = run({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  EXPECT_TRUE(made.ok) << made.out;
  return k;
}

// The installation file of `folder` as a release's: this version, a self-contained folder,
// and the update address and key that its copies trust.
void set_release_settings(const fs::path& folder, std::string_view version, const std::string& manifest_url,
                          const std::string& pubkey) {
  auto j = nlohmann::json::parse(test::read_file(folder / "installation.json"));
  j["version"] = version;
  j["kind"] = "folder";
  j["updater"] = {{"endpoints", {manifest_url}}, {"pubkey", pubkey}};
  test::write_file(folder / "installation.json", j.dump(2));
}

}  // namespace

// scripts/release end to end: the previous version installed with the install step finds
// the release that the script published on a loopback server, downloads and verifies it,
// swaps it in and restarts as the new version. The same script's releases are refused when
// signed by another key than the installation trusts, made for another platform, or older.
TEST(SelfUpdate, AReleaseMadeByTheReleaseScriptUpdatesAnInstalledPreviousVersion) {
  test::TempDir tmp;
  const fs::path releases = tmp / "releases";
  fs::create_directories(releases);
  test::UpdateServer server(releases);
  const std::string manifest_url = server.base() + "/releases/latest.json";
  const MinisignKey key = make_minisign_key(tmp / "key"), stranger = make_minisign_key(tmp / "stranger");
  auto release = [&](const fs::path& folder, const MinisignKey& with, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {SOURCE_DIR "/scripts/release", "--folder", folder.string(), "--out",
                                     releases.string(), "--key", with.sec.string(), "--base-url",
                                     server.base() + "/releases"};
    argv.insert(argv.end(), more.begin(), more.end());
    return run(argv);
  };
  // A small release folder, for the releases refused before their archive is fetched.
  auto small_release = [&](std::string_view version, const MinisignKey& trusted) {
    const fs::path folder = tmp / fmt::format("small-{}-{}", version, trusted.id());
    test::make_installation(folder, version);
    set_release_settings(folder, version, manifest_url, trusted.pubkey_base64());
    return folder;
  };
  auto manifest = [&] { return nlohmann::json::parse(test::read_file(releases / "latest.json")); };

  // The previous version, installed, trusting the test's key.
  const fs::path installed = tmp / "opt" / "tallywick";
  auto install = run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", installed.string()});
  ASSERT_TRUE(install.ok) << install.out;
  set_release_settings(installed, "0.1.2", manifest_url, key.pubkey_base64());

  // The script signs only with the key the installations trust: the build's configured key
  // is not the test's, nor is the stranger's the one the folder names. Nothing is written.
  auto refused = run({SOURCE_DIR "/scripts/release", "--build", BUILD_DIR, "--out", (tmp / "from-build").string(),
                      "--key", key.sec.string()});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.out.find("the signing key does not match the public key the installations trust"), std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(tmp / "from-build"));
  refused = release(small_release("0.9.0", key), stranger);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.out.find("the signing key does not match"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(releases / "latest.json"));

  test::TempDir home;
  test::RunningApp app(home.path(), (installed / "tallywick").string());
  ASSERT_TRUE(app.wait_for_address());

  // An older version: no update.
  auto made = release(small_release("0.1.1", key), key);
  ASSERT_TRUE(made.ok) << made.out;
  auto r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");

  // Another platform's build: none for this one; listed under this platform's key, its
  // signed comment names the other, so it is refused before the download.
  made = release(small_release("0.9.0", key), key, {"--platform", "linux-riscv64"});
  ASSERT_TRUE(made.ok) << made.out;
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("The update manifest offers version 0.9.0 but no build for " + updater::platform_target()),
            std::string::npos)
      << r->body;
  auto m = manifest();
  m["platforms"][updater::platform_target()] = m["platforms"]["linux-riscv64"];
  test::write_file(releases / "latest.json", m.dump());
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  auto found = nlohmann::json::parse(r->body);
  r = app.call(op("updater", "download_and_install"), nlohmann::json{{"rid", found["rid"]}, {"onEvent", "x"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("tallywick 0.9.0 linux-riscv64', not as version 0.9.0 for " + updater::platform_target()),
            std::string::npos)
      << r->body;

  // Signed by another key (a folder that trusts that key, so the script signs it).
  made = release(small_release("0.9.0", stranger), stranger);
  ASSERT_TRUE(made.ok) << made.out;
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  found = nlohmann::json::parse(r->body);
  r = app.call(op("updater", "download_and_install"), nlohmann::json{{"rid", found["rid"]}, {"onEvent", "y"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("Update signature check failed: The update was signed with key " + stranger.id()),
            std::string::npos)
      << r->body;
  EXPECT_EQ(nlohmann::json::parse(test::read_file(installed / "installation.json"))["version"], "0.1.2");
  EXPECT_FALSE(fs::exists(updater::previous_installation(installed)));

  // The next version: the installed folder with the program of version 0.9.0.
  const fs::path next = tmp / "next";
  fs::copy(installed, next, fs::copy_options::recursive);
  fs::copy_file(NEXT_RELEASE_EXE, next / "tallywick", fs::copy_options::overwrite_existing);
  set_release_settings(next, "0.9.0", manifest_url, key.pubkey_base64());
  made = release(next, key, {"--notes", "What is new in 0.9.0"});
  ASSERT_TRUE(made.ok) << made.out;
  const std::string name = "tallywick-0.9.0-" + updater::platform_target() + ".tar.gz";
  m = manifest();
  EXPECT_EQ(m["version"], "0.9.0");
  EXPECT_EQ(m["notes"], "What is new in 0.9.0");
  EXPECT_TRUE(std::regex_match(m["pub_date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The other platform's build of the same version stays listed beside it.
  EXPECT_EQ(m["platforms"].size(), 2u) << m.dump();
  EXPECT_TRUE(m["platforms"].contains("linux-riscv64"));
  const auto& build = m["platforms"][updater::platform_target()];
  EXPECT_EQ(build["url"], server.base() + "/releases/" + name);
  EXPECT_EQ(build["size"], fs::file_size(releases / name));
  EXPECT_EQ(build["signature"], base64::encode(test::read_file(releases / (name + ".minisig"))));
  EXPECT_NE(test::read_file(releases / (name + ".minisig")).find("\ttallywick 0.9.0 " + updater::platform_target() + "\n"),
            std::string::npos);

  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  found = nlohmann::json::parse(r->body);
  EXPECT_EQ(found["version"], "0.9.0");
  EXPECT_EQ(found["body"], "What is new in 0.9.0");
  r = app.call(op("updater", "download_and_install"), nlohmann::json{{"rid", found["rid"]}, {"onEvent", "z"}}.dump(), 120);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(nlohmann::json::parse(test::read_file(installed / "installation.json"))["version"], "0.9.0");
  r = app.call(op("process", "restart"), "{}");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_TRUE(app.wait_for_address(60s));
  r = app.call(op("app", "version"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"0.9.0\"");
  r = app.call(op("updater", "check"), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "null");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
}
