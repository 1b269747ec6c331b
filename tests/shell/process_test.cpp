// process_main in serve mode: the printed address, the exit codes of start-up failures.
#include "shell/run.hpp"

#include "core/application.hpp"
#include "platform/desktop/headless_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

using namespace tw;

namespace {
shell::ProcessDeps serve_deps(const test::TempDir& tmp, std::ostringstream& out, std::ostringstream& err) {
  shell::ProcessDeps d = shell::default_process_deps();
  d.real_process = false;
  d.display_available = [] { return false; };
  auto root = tmp.path();
  d.paths.exe_path = [root]() -> std::optional<std::filesystem::path> { return root / "install" / "tallywick"; };
  d.paths.app_data_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; };
  d.paths.resource_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "install"; };
  d.out = &out;
  d.err = &err;
  return d;
}
}  // namespace

TEST(ProcessMain, ServeModePrintsTheAddressAndQuitEndsWithZero) {
  test::TempDir tmp;
  std::ostringstream out, err;
  auto deps = serve_deps(tmp, out, err);
  std::string token;
  deps.on_ready = [&](core::Application& app, shell::Bridge& bridge) {
    token = bridge.token();
    EXPECT_TRUE(app.state());
    EXPECT_TRUE(app.desktop().has_tray("main"));
    EXPECT_FALSE(app.desktop().has_window("main"));
    app.on_tray_menu_event("quit");
  };
  shell::ShellExtensions ext;
  ext.seams.set_autostart = [](bool) -> std::expected<void, std::string> { return {}; };
  // The quit switches meeting detection off (its warm-up capture goes) before it finalises
  // the running capture.
  int detection_stops = 0;
  ext.seams.stop_meeting_detection = [&](core::AppState&) { ++detection_stops; };
  test::LogCapture logs;
  EXPECT_EQ(shell::process_main({"--serve"}, ext, deps), 0);
  EXPECT_EQ(detection_stops, 1);
  EXPECT_TRUE(std::regex_search(out.str(), std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})"))) << out.str();
  EXPECT_TRUE(logs.contains(log::Level::Info, "Tallywick starting up"));
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(logs.any_text_contains(token));
}

TEST(ProcessMain, AFailingStartupHookEndsWith101) {
  test::TempDir tmp;
  std::ostringstream out, err;
  auto deps = serve_deps(tmp, out, err);
  deps.paths.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("unknown path"));
  };
  EXPECT_EQ(shell::process_main({}, {}, deps), 101);
  EXPECT_NE(err.str().find("Failed to setup app: Failed to resolve app data directory: unknown path"),
            std::string::npos);
  EXPECT_EQ(out.str().find("token="), std::string::npos);
}

TEST(ProcessMain, AShellThatCannotStartEndsWith101) {
  test::TempDir tmp;
  std::ostringstream out, err;
  auto deps = serve_deps(tmp, out, err);
  deps.make_desktop = [](bool) -> std::expected<std::unique_ptr<platform::desktop::Desktop>, std::string> {
    return std::unexpected(std::string("cannot open the display"));
  };
  EXPECT_EQ(shell::process_main({}, {}, deps), 101);
  EXPECT_NE(err.str().find("error while running Tallywick: cannot open the display"), std::string::npos);
}

// The page keeps its first-run flag and everything else per origin: a second start over
// the same data folder serves the same address, unless that port is taken meanwhile.
TEST(ProcessMain, ASecondStartServesThePreviousStartsPortWhenItIsFree) {
  test::TempDir tmp;
  auto start = [&]() {
    std::ostringstream out, err;
    auto deps = serve_deps(tmp, out, err);
    int port = 0;
    deps.on_ready = [&](core::Application& app, shell::Bridge& bridge) {
      port = bridge.port();
      app.on_tray_menu_event("quit");
    };
    shell::ShellExtensions ext;
    ext.seams.set_autostart = [](bool) -> std::expected<void, std::string> { return {}; };
    EXPECT_EQ(shell::process_main({"--serve"}, ext, deps), 0) << err.str();
    return port;
  };
  const int first = start();
  ASSERT_GT(first, 0);
  EXPECT_EQ(start(), first);

  // Taken by another program: a new port, which the start after that keeps.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(first));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const int second = start();
  ::close(fd);
  EXPECT_NE(second, first);
  EXPECT_EQ(start(), second);
}
