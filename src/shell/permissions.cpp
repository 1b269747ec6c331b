// The effective grant of shell operations to the page of window "main".
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tw::shell {

namespace {

struct Grant {
  std::string_view plugin;
  std::initializer_list<std::string_view> operations;
};

// The grant as resolved from core:default, core:window:allow-close, dialog:allow-open and
// -save, fs:default, process:allow-restart, the shell permissions and updater:default.
const std::array<Grant, 14> kGrant = {{
    {"app", {"version", "name", "identifier", "bundle_type", "tauri_version", "register_listener", "remove_listener"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"window",
     {"close", "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "internal_toggle_maximize"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"dialog", {"open", "save"}},
    {"process", {"restart"}},
    {"shell", {"open", "execute", "spawn", "kill", "stdin_write"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"fs",
     {"mkdir", "exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
}};

constexpr std::array<std::string_view, 13> kLoaded = {"app",  "event",   "window", "webview", "image",
                                                      "menu", "tray",    "path",   "resources", "shell",
                                                      "updater", "process", "dialog"};

// The one program entry the scoped execute grant names.
constexpr std::string_view kExecuteEntry = "translate-sidecar";

bool granted(std::string_view plugin, std::string_view operation) {
  for (const auto& g : kGrant) {
    if (g.plugin != plugin) continue;
    return std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end();
  }
  return false;
}

}  // namespace

std::optional<PluginCall> parse_plugin_call(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return PluginCall{std::string(name), ""};
  return PluginCall{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool plugin_loaded(std::string_view plugin) {
  return std::find(kLoaded.begin(), kLoaded.end(), plugin) != kLoaded.end();
}

PermissionVerdict check_permission(const PermissionRequest& r) {
  if (!plugin_loaded(r.plugin)) return PermissionVerdict::PluginMissing;
  if (r.window_label != "main" || !r.local_page) return PermissionVerdict::NotAllowed;
  if (!granted(r.plugin, r.operation)) return PermissionVerdict::NotAllowed;
  if (r.plugin == "shell" && r.operation == "execute" && r.program_name != kExecuteEntry)
    return PermissionVerdict::OutOfScope;
  return PermissionVerdict::Allowed;
}

std::string permission_error_text(const PermissionRequest& r, PermissionVerdict verdict) {
  switch (verdict) {
    case PermissionVerdict::Allowed:
      return {};
    case PermissionVerdict::PluginMissing:
      return fmt::format("plugin {} not found", r.plugin);
    case PermissionVerdict::OutOfScope:
      return fmt::format("program not allowed on the configured shell scope: {}", r.program_name);
    case PermissionVerdict::NotAllowed:
      break;
  }
  return fmt::format("{}.{} not allowed on window \"{}\"", r.plugin, r.operation, r.window_label);
}

}  // namespace tw::shell
