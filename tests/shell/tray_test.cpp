// Close to tray, the tray menu and the tray icon's clicks.
#include "core/application.hpp"

#include "shell/run.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

using namespace tw;
using platform::desktop::ButtonState;
using platform::desktop::MouseButton;
using platform::desktop::TrayIconEvent;

namespace {
struct Tray : test::ShellFixture {
  Tray() {
    desktop.create_window({});
    platform::desktop::TrayOptions t;
    t.id = "main";
    t.on_menu = [this](const std::string& id) { app->on_tray_menu_event(id); };
    t.on_icon = [this](const TrayIconEvent& e) { app->on_tray_icon_event(e); };
    desktop.create_tray(std::move(t));
  }
  long count(const std::string& call) {
    auto c = desktop.calls();
    return std::count(c.begin(), c.end(), call);
  }
};
}  // namespace

TEST(Tray, ClosingHidesTheWindowAndShowBringsItBackRestoredAndFocused) {
  Tray f;
  EXPECT_TRUE(f.desktop.request_close("main"));  // the close is prevented
  auto w = f.desktop.window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  f.desktop.click_tray_menu("main", "show");
  w = f.desktop.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  auto calls = f.desktop.calls();
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show_window main", "unminimize_window main", "focus_window main"}));
}

// A tray icon that no notification area shows cannot bring a hidden window back: closing
// then minimises, so the window stays on the task bar. Once a host shows the icon, closing
// hides again.
TEST(Tray, ClosingWithoutANotificationAreaMinimisesInsteadOfHiding) {
  Tray f;
  f.desktop.set_tray_icons_shown(false);
  EXPECT_TRUE(f.desktop.request_close("main"));  // still prevented: the process goes on
  auto w = f.desktop.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->minimized);
  EXPECT_EQ(f.count("hide_window main"), 0);

  f.desktop.set_tray_icons_shown(true);
  f.desktop.show_window("main");
  f.desktop.unminimize_window("main");
  EXPECT_TRUE(f.desktop.request_close("main"));
  EXPECT_FALSE(f.desktop.window("main")->visible);
  EXPECT_EQ(f.count("hide_window main"), 1);
}

TEST(Tray, LeftClicksShowTheWindowOnPressAndReleaseOthersDoNothing) {
  Tray f;
  f.desktop.hide_window("main");
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up});
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up});
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up});
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(f.count("show_window main"), 0);
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down});
  f.desktop.send_tray_icon_event("main", {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(f.count("show_window main"), 2);
  EXPECT_TRUE(f.desktop.window("main")->visible);
}

TEST(Tray, WindowRequestFailuresAreIgnored) {
  Tray f;
  f.desktop.fail_window_requests(true);
  f.desktop.click_tray_menu("main", "show");
  EXPECT_EQ(f.count("focus_window main"), 1);  // each request still made
  f.desktop.click_tray_menu("main", "unknown");
}

TEST(Tray, QuitEndsTheLoopWithCodeZeroEvenWhileHidden) {
  Tray f;
  f.start_loop();
  f.desktop.request_close("main");
  f.desktop.click_tray_menu("main", "quit");
  f.main_thread.join();
  EXPECT_EQ(f.exit_code, 0);
}

TEST(Tray, ServeModeKeepsOnlyTheCurrentTooltip) {
  auto desktop = shell::default_process_deps().make_desktop(false);
  ASSERT_TRUE(desktop);
  auto& headless = dynamic_cast<platform::desktop::HeadlessDesktop&>(**desktop);
  ASSERT_TRUE(headless.create_tray(platform::desktop::TrayOptions{.id = "main"}));
  const std::string big(100 * 1024, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(headless.set_tray_tooltip("main", big + std::to_string(i)));
  EXPECT_EQ(headless.tray_tooltip("main"), big + "299");
  EXPECT_TRUE(headless.calls().empty());
}
