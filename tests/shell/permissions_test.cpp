// The permission grant of shell operations to the page.
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

using namespace tw::shell;

namespace {
PermissionVerdict check(std::string_view call, std::string_view window = "main", bool local = true,
                        std::string_view program = {}) {
  auto parsed = parse_plugin_call(call);
  EXPECT_TRUE(parsed) << call;
  return check_permission({parsed->plugin, parsed->operation, window, local, program});
}
}  // namespace

TEST(Permissions, GrantTable) {
  struct Case {
    const char* call;
    PermissionVerdict verdict;
  };
  const Case cases[] = {
      {"plugin:event|listen", PermissionVerdict::Allowed},
      {"plugin:event|unlisten", PermissionVerdict::Allowed},
      {"plugin:event|emit", PermissionVerdict::Allowed},
      {"plugin:dialog|open", PermissionVerdict::Allowed},
      {"plugin:dialog|save", PermissionVerdict::Allowed},
      {"plugin:dialog|message", PermissionVerdict::NotAllowed},
      {"plugin:dialog|ask", PermissionVerdict::NotAllowed},
      {"plugin:shell|open", PermissionVerdict::Allowed},
      {"plugin:process|restart", PermissionVerdict::Allowed},
      {"plugin:process|exit", PermissionVerdict::NotAllowed},
      {"plugin:updater|check", PermissionVerdict::Allowed},
      {"plugin:updater|download", PermissionVerdict::Allowed},
      {"plugin:updater|install", PermissionVerdict::Allowed},
      {"plugin:updater|download_and_install", PermissionVerdict::Allowed},
      {"plugin:app|version", PermissionVerdict::Allowed},
      {"plugin:app|app_show", PermissionVerdict::NotAllowed},
      {"plugin:app|app_hide", PermissionVerdict::NotAllowed},
      {"plugin:app|set_app_theme", PermissionVerdict::NotAllowed},
      {"plugin:app|default_window_icon", PermissionVerdict::NotAllowed},
      {"plugin:window|close", PermissionVerdict::Allowed},
      {"plugin:window|is_visible", PermissionVerdict::Allowed},
      {"plugin:window|inner_size", PermissionVerdict::Allowed},
      {"plugin:window|destroy", PermissionVerdict::NotAllowed},
      {"plugin:window|hide", PermissionVerdict::NotAllowed},
      {"plugin:window|show", PermissionVerdict::NotAllowed},
      {"plugin:window|minimize", PermissionVerdict::NotAllowed},
      {"plugin:window|set_size", PermissionVerdict::NotAllowed},
      {"plugin:window|set_title", PermissionVerdict::NotAllowed},
      {"plugin:tray|set_tooltip", PermissionVerdict::Allowed},
      {"plugin:menu|popup", PermissionVerdict::Allowed},
      {"plugin:path|resolve_directory", PermissionVerdict::Allowed},
      {"plugin:webview|set_webview_size", PermissionVerdict::NotAllowed},
      // The file-system plug-in is granted but not loaded.
      {"plugin:fs|read_file", PermissionVerdict::PluginMissing},
      {"plugin:fs|write_file", PermissionVerdict::PluginMissing},
      {"plugin:clipboard|write_text", PermissionVerdict::PluginMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.call), c.verdict) << c.call;
}

TEST(Permissions, OnlyWindowMainAndTheLocalPageHoldTheGrant) {
  EXPECT_EQ(check("plugin:event|listen", "settings"), PermissionVerdict::NotAllowed);
  EXPECT_EQ(check("plugin:app|version", "mainx"), PermissionVerdict::NotAllowed);
  EXPECT_EQ(check("plugin:event|listen", "main", false), PermissionVerdict::NotAllowed);
}

TEST(Permissions, ExecuteIsScopedToTheTranslateSidecarEntry) {
  EXPECT_EQ(check("plugin:shell|execute", "main", true, "translate-sidecar"), PermissionVerdict::Allowed);
  EXPECT_EQ(check("plugin:shell|execute", "main", true, "sh"), PermissionVerdict::OutOfScope);
  EXPECT_EQ(check("plugin:shell|spawn"), PermissionVerdict::Allowed);
}

TEST(Permissions, ParsesPluginCallNames) {
  EXPECT_FALSE(parse_plugin_call("get_app_mode"));
  auto c = parse_plugin_call("plugin:window|close");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plugin, "window");
  EXPECT_EQ(c->operation, "close");
}
