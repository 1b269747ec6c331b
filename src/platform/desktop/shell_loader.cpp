// Window mode's shell, loaded at run time: the GTK/WebKitGTK module beside the executable
// (or where the build put it), and the web-view runtime check.
#include "platform/desktop/desktop.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace tw::platform::desktop {

namespace {

constexpr const char* kModuleName = "libtallywick-desktop-gtk.so";

using CreateFn = Desktop* (*)(char*, std::size_t);
using ErrorBoxFn = bool (*)(const char*, const char*);
using WarningSinkFn = void (*)(void (*)(const char*));

// The module's warnings (a desktop without a tray, say) go to the application's log.
void module_warning(const char* text) { log::warn("tallywick_lib::platform::desktop", text); }

struct Module {
  void* handle = nullptr;
  std::string error;
};

// Loaded once and kept for the life of the process.
Module& module() {
  static Module m;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path() / kModuleName);
#ifdef TALLYWICK_DESKTOP_MODULE
    candidates.emplace_back(TALLYWICK_DESKTOP_MODULE);
#endif
    for (const auto& c : candidates) {
      if (!path_exists(c)) continue;
      m.handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (m.handle) {
        if (auto set_sink = reinterpret_cast<WarningSinkFn>(dlsym(m.handle, "tw_desktop_gtk_set_warning_sink")))
          set_sink(module_warning);
        return;
      }
      const char* e = dlerror();
      m.error = e ? e : "cannot load the window shell";
    }
    if (m.error.empty()) m.error = fmt::format("{} not found", kModuleName);
  });
  return m;
}

}  // namespace

std::expected<std::string, std::string> webview_runtime_version() {
  // Looked up at run time so that the check reports a missing library in words rather
  // than the loader refusing the process. Never unloaded: the window shell uses it next,
  // and GTK cannot be unloaded once initialised.
  void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) return std::unexpected(std::string(dlerror() ? dlerror() : "libwebkit2gtk-4.1 not found"));
  using VersionFn = unsigned (*)();
  auto major = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_micro_version"));
  if (!major || !minor || !micro) {
    dlclose(lib);
    return std::unexpected(std::string("libwebkit2gtk-4.1 reports no version"));
  }
  std::string version = fmt::format("{}.{}.{}", major(), minor(), micro());
  dlclose(lib);
  return version;
}

std::expected<std::unique_ptr<Desktop>, std::string> make_gtk_desktop() {
  Module& m = module();
  if (!m.handle) return std::unexpected(m.error);
  auto create = reinterpret_cast<CreateFn>(dlsym(m.handle, "tw_desktop_gtk_create"));
  if (!create) return std::unexpected(std::string("the window shell module is incomplete"));
  char error[256] = {0};
  Desktop* d = create(error, sizeof error);
  if (!d) return std::unexpected(std::string(error));
  return std::unique_ptr<Desktop>(d);
}

bool show_error_box(const std::string& title, const std::string& text) {
  if (!display_available()) return false;
  Module& m = module();
  if (!m.handle) return false;
  auto box = reinterpret_cast<ErrorBoxFn>(dlsym(m.handle, "tw_desktop_gtk_error_box"));
  return box && box(title.c_str(), text.c_str());
}

}  // namespace tw::platform::desktop
