// The application configuration: identity, the main window, the updater settings, the
// deployment values (application token, telemetry base address) and the page files.
// Built once by the shell before it starts (shell/app_context.hpp) and never changed
// afterwards.
#pragma once

#include "core/assets.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tw::core {

inline constexpr std::string_view kProductName = "Tallywick";
inline constexpr std::string_view kAppVersion = "0.1.2";
inline constexpr std::string_view kIdentifier = "com.tallywick.app";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name = "Tallywick";
  SemVer version{0, 1, 2};
  std::string authors = "Tallywick";
  std::string description = "Private meeting intelligence — local transcription, translation, and summaries";
  std::string crate_name = "tallywick";
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Tallywick";
  double width = 1024;
  double height = 768;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true;
  bool focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key block
  std::string windows_install_mode = "passive";
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kAppVersion};
  std::string identifier{kIdentifier};
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  std::vector<std::uint8_t> default_window_icon_png;  // 32 x 32 RGBA image, PNG-encoded
  UpdaterConfig updater;
  bool csp_configured = false;
  AssetSet assets;
};

// The application token that the maker's proxy service expects in "x-ostrevin-app-token":
// the deployment's value (build setting TALLYWICK_APP_TOKEN), else the built-in one of
// config/tallywick.json ("deployment.appToken"), the only place it is written.
// A fresh copy on every call.
std::string builtin_app_token();

// The built-in base address of the maker's service for telemetry delivery.
std::string default_proxy_base();

}  // namespace tw::core
