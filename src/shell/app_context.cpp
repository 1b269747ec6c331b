// The application configuration constant.
#include "shell/app_context.hpp"

#include "shell/detail/embedded.hpp"

#ifndef TALLYWICK_UPDATE_ENDPOINT
#error "TALLYWICK_UPDATE_ENDPOINT comes from config/tallywick.json through the build"
#endif

namespace tw::shell {

core::AppConfig build_application_context() {
  core::AppConfig c;
  c.version = std::string(release_version());
  c.windows.push_back(core::WindowConfig{});
  c.frontend_dist = "../web/dist";
  c.dev_url = "http://127.0.0.1:5173";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.default_window_icon_png = detail::embedded_window_icon();
  c.updater.endpoints = {TALLYWICK_UPDATE_ENDPOINT};
  c.updater.pubkey = TALLYWICK_UPDATE_PUBKEY;
  c.assets = detail::embedded_asset_set();
  return c;
}

}  // namespace tw::shell
