// The updater plug-in's four operations over a self-update double: the check's answer as the
// page reads it, progress reports on the page's channel, download then install, and the
// refusals (unknown update, install before download, one at a time, no updater at all).
#include "shell/plugins.hpp"

#include "core/self_update.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace fs = std::filesystem;
using namespace tw;

namespace {

class FakeSelfUpdate : public core::SelfUpdate {
 public:
  std::optional<core::UpdateOffer> offer;
  std::string check_error;
  std::string install_error;
  std::vector<std::string> calls;
  std::promise<void> download_entered;
  std::shared_future<void> release_download;  // when set, download waits for it

  std::expected<std::optional<core::UpdateOffer>, std::string> check() override {
    calls.push_back("check");
    if (!check_error.empty()) return std::unexpected(check_error);
    return offer;
  }
  std::expected<fs::path, std::string> download(const core::UpdateOffer& o, const core::UpdateProgressFn& progress) override {
    calls.push_back("download " + o.version);
    if (release_download.valid()) {
      download_entered.set_value();
      release_download.wait();
    }
    progress({core::UpdateProgress::Kind::Started, 10, 0});
    progress({core::UpdateProgress::Kind::Progress, std::nullopt, 6});
    progress({core::UpdateProgress::Kind::Progress, std::nullopt, 4});
    progress({core::UpdateProgress::Kind::Finished, std::nullopt, 0});
    return fs::path("/tmp/tallywick-update-x/update.tar.gz");
  }
  std::expected<void, std::string> install(const core::UpdateOffer& o, const fs::path& archive) override {
    calls.push_back("install " + o.version + " " + archive.string());
    if (!install_error.empty()) return std::unexpected(install_error);
    return {};
  }
  void discard(const fs::path& archive) override { calls.push_back("discard " + archive.string()); }
};

struct UpdaterPlugin : ::testing::Test {
  test::ShellFixture f;
  std::shared_ptr<FakeSelfUpdate> fake = std::make_shared<FakeSelfUpdate>();
  std::shared_ptr<core::EventHub::Subscriber> events = f.app->events().subscribe();

  UpdaterPlugin() {
    core::UpdateOffer o;
    o.current_version = "0.1.2";
    o.version = "0.2.0";
    o.date = "2026-12-01T10:00:00Z";
    o.body = "Notes";
    fake->offer = o;
    f.app->set_self_update(fake);
    f.start_loop();
  }

  std::expected<std::string, std::string> call(const std::string& op, nlohmann::json args = nlohmann::json::object()) {
    return shell::call_plugin(*f.app, {"updater", op}, args, "main");
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto frame = core::EventHub::next_frame(*events, std::chrono::milliseconds(50))) out.push_back(*frame);
    return out;
  }
};

}  // namespace

TEST_F(UpdaterPlugin, TheCheckAnswersTheUpdateAsThePageReadsIt) {
  auto r = call("check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"rid":1,"currentVersion":"0.1.2","version":"0.2.0","date":"2026-12-01T10:00:00Z","body":"Notes"})");
  fake->offer->date.reset();
  fake->offer->body.reset();
  r = call("check");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"rid":2,"currentVersion":"0.1.2","version":"0.2.0","date":null,"body":null})");
  fake->offer.reset();
  EXPECT_EQ(call("check"), "null");
  fake->check_error = "Update check failed: the update server answered 503 Service Unavailable";
  EXPECT_EQ(call("check"), std::unexpected(fake->check_error));
}

TEST_F(UpdaterPlugin, DownloadAndInstallReportsOnThePagesChannel) {
  ASSERT_TRUE(call("check"));
  auto r = call("download_and_install", {{"rid", 1}, {"onEvent", "update-7"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(frames(), (std::vector<std::string>{
                          "event: updater://progress\ndata: {\"channel\":\"update-7\",\"event\":\"Started\",\"data\":{\"contentLength\":10}}\n\n",
                          "event: updater://progress\ndata: {\"channel\":\"update-7\",\"event\":\"Progress\",\"data\":{\"chunkLength\":6}}\n\n",
                          "event: updater://progress\ndata: {\"channel\":\"update-7\",\"event\":\"Progress\",\"data\":{\"chunkLength\":4}}\n\n",
                          "event: updater://progress\ndata: {\"channel\":\"update-7\",\"event\":\"Finished\"}\n\n",
                      }));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"check", "download 0.2.0",
                                                   "install 0.2.0 /tmp/tallywick-update-x/update.tar.gz",
                                                   "discard /tmp/tallywick-update-x/update.tar.gz"}));
  // A failed installation answers its text, and the archive still goes.
  fake->calls.clear();
  fake->install_error = "Failed to put the update in place: Permission denied";
  EXPECT_EQ(call("download_and_install", {{"rid", "1"}}), std::unexpected(fake->install_error));
  EXPECT_EQ(fake->calls.back(), "discard /tmp/tallywick-update-x/update.tar.gz");
}

TEST_F(UpdaterPlugin, DownloadThenInstallAreSeparateSteps) {
  ASSERT_TRUE(call("check"));
  EXPECT_EQ(call("install", {{"rid", 1}}), std::unexpected(std::string("The update has not been downloaded yet")));
  EXPECT_EQ(call("download", {{"rid", 1}}), "null");
  EXPECT_EQ(fake->calls.back(), "download 0.2.0");
  EXPECT_EQ(call("install", {{"rid", 1}}), "null");
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"check", "download 0.2.0",
                                                   "install 0.2.0 /tmp/tallywick-update-x/update.tar.gz",
                                                   "discard /tmp/tallywick-update-x/update.tar.gz"}));
  // The downloaded archive was used up.
  EXPECT_EQ(call("install", {{"rid", 1}}), std::unexpected(std::string("The update has not been downloaded yet")));
}

TEST_F(UpdaterPlugin, UnknownUpdatesAndASecondRunAtOnceAreRefused) {
  const std::string unknown = "The update is no longer known; check for updates again";
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"rid", 99}}, nlohmann::json{{"rid", "x"}},
                           nlohmann::json{{"rid", -1}}})
    EXPECT_EQ(call("download_and_install", args), std::unexpected(unknown)) << args.dump();
  ASSERT_TRUE(call("check"));

  std::promise<void> release;
  fake->release_download = release.get_future().share();
  auto first = std::async(std::launch::async, [&] { return call("download_and_install", {{"rid", 1}}); });
  fake->download_entered.get_future().wait();
  EXPECT_EQ(call("download", {{"rid", 1}}),
            std::unexpected(std::string("An update is already being downloaded or installed")));
  release.set_value();
  EXPECT_EQ(first.get(), "null");
}

TEST(UpdaterPluginWithoutUpdater, TheCheckFindsNothingAndInstallsFail) {
  test::ShellFixture f;
  EXPECT_EQ(shell::call_plugin(*f.app, {"updater", "check"}, nlohmann::json::object(), "main"), "null");
  EXPECT_EQ(shell::call_plugin(*f.app, {"updater", "download_and_install"}, nlohmann::json{{"rid", 1}}, "main"),
            std::unexpected(std::string("No update available")));
}
