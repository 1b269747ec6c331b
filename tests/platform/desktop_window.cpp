// Window mode under a virtual display: the shell opens its GTK window, the web view loads
// the embedded page through the bridge, and the page's first command arrives.
#include "shell/run.hpp"

#include "core/application.hpp"
#include "shell/app_context.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace tw;
namespace fs = std::filesystem;

namespace {

// The process's dependencies for a run inside `root`: no process-wide setup, the data
// folder in root/data and the resources in root itself.
shell::ProcessDeps process_deps_in(const fs::path& root) {
  shell::ProcessDeps deps = shell::default_process_deps();
  deps.real_process = false;
  deps.paths.app_data_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; };
  deps.paths.resource_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root; };
  return deps;
}

// Runs window mode until the page's first command arrives; the page's call ends the run.
void run_window_until_the_page_calls() {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  test::TempDir tmp;
  std::atomic<bool> page_called{false};
  std::atomic<core::Application*> running{nullptr};

  shell::ShellExtensions ext;
  ext.register_commands = [&](core::CommandRouter& router) {
    // The page asks for the application mode first; answering it proves the chain.
    router.add("get_app_mode", [&](core::CommandContext& ctx) -> core::CommandReply {
      page_called = true;
      ctx.app().exit(0);
      return std::string(R"({"is_portable":false,"data_dir":""})");
    });
  };
  ext.seams.set_autostart = [](bool) -> std::expected<void, std::string> { return {}; };

  shell::ProcessDeps deps = process_deps_in(tmp.path());
  deps.on_ready = [&](core::Application& app, shell::Bridge&) {
    running = &app;
    EXPECT_TRUE(app.desktop().has_window("main"));
    EXPECT_TRUE(app.desktop().has_tray("main"));
  };
  // A watchdog so a page that never loads fails the test instead of hanging it.
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !page_called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!page_called && running) running.load()->exit(3);
  });
  int code = shell::process_main({}, ext, deps);
  page_called = page_called.load() || false;
  watchdog.join();
  EXPECT_TRUE(page_called);
  EXPECT_EQ(code, 0);
}

// What became of the main window after the window manager asked it to close.
enum class Closed { Minimised, Hidden, Unanswered };

// Acts as the window manager would: finds the mapped top-level window titled "Tallywick",
// sends it WM_DELETE_WINDOW, then watches the display for what the program does: an
// iconify request (WM_CHANGE_STATE to the root window) or the window's unmapping.
class WindowManagerStandIn {
 public:
  WindowManagerStandIn() : c_(xcb_connect(nullptr, nullptr)) {}
  ~WindowManagerStandIn() { xcb_disconnect(c_); }

  // The class (WM_CLASS's second text) of the mapped window titled `title`; empty until
  // there is one.
  std::string window_class(const std::string& title) {
    if (xcb_connection_has_error(c_)) return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const xcb_window_t window = find_mapped(title, root);
    if (window == XCB_NONE) return {};
    auto* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    std::string both = p ? std::string(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p))
                         : std::string();
    std::free(p);
    const auto split = both.find('\0');
    if (split == std::string::npos) return {};
    std::string cls = both.substr(split + 1);
    if (!cls.empty() && cls.back() == '\0') cls.pop_back();
    return cls;
  }

  Closed close_main_window(std::chrono::seconds limit) {
    if (xcb_connection_has_error(c_)) return Closed::Unanswered;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
    const auto until = std::chrono::steady_clock::now() + limit;
    xcb_window_t window = XCB_NONE;
    while (window == XCB_NONE && std::chrono::steady_clock::now() < until) {
      window = find_mapped("Tallywick", root);
      if (window == XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window == XCB_NONE) return Closed::Unanswered;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    const xcb_atom_t change_state = atom("WM_CHANGE_STATE");
    while (std::chrono::steady_clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      Closed seen = Closed::Unanswered;
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->window == window && m->type == change_state && m->data.data32[0] == 3 /* IconicState */)
          seen = Closed::Minimised;
      } else if (type == XCB_UNMAP_NOTIFY) {
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == window) seen = Closed::Hidden;
      }
      std::free(e);
      if (seen != Closed::Unanswered) return seen;
    }
    return Closed::Unanswered;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  xcb_window_t find_mapped(const std::string& title, xcb_window_t root) {
    xcb_window_t found = XCB_NONE;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
    if (!tree) return found;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
      auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (!viewable) continue;
      auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, kids[i], net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                       nullptr);
      if (p && std::string(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p)) == title)
        found = kids[i];
      std::free(p);
    }
    std::free(tree);
    return found;
  }

  xcb_connection_t* c_;
};

// A notification-area host on the session bus: the StatusNotifier watcher with a host
// registered, on a connection and main loop of its own (as a panel would be).
class StatusNotifierHostStandIn {
 public:
  StatusNotifierHostStandIn() {
    std::promise<bool> owned;
    auto ready = owned.get_future();
    thread_ = std::thread([this, &owned] { serve(owned); });
    ok_ = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready.get();
  }
  ~StatusNotifierHostStandIn() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_.load());
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  void serve(std::promise<bool>& owned) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    bool registered = false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
              gpointer) -> GVariant* {
            if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr, {}};
      registered = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                     nullptr, nullptr, nullptr) != 0;
    }
    // The name is ours once the bus's answer to the request has come back.
    GVariant* reply = registered ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "RequestName",
                                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                                nullptr, nullptr)
                                 : nullptr;
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code), g_variant_unref(reply);
    owned.set_value(code == 1 /* primary owner */);
    loop_ = loop;
    g_main_loop_run(loop);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<GMainLoop*> loop_{nullptr};
  bool ok_ = false;
};

// Window mode until the main window has been asked to close once: what became of it.
Closed close_the_window_in_window_mode() {
  test::TempDir tmp;
  std::atomic<core::Application*> running{nullptr};
  shell::ShellExtensions ext;
  ext.seams.set_autostart = [](bool) -> std::expected<void, std::string> { return {}; };
  shell::ProcessDeps deps = process_deps_in(tmp.path());
  Closed outcome = Closed::Unanswered;
  std::thread wm;
  deps.on_ready = [&](core::Application& app, shell::Bridge&) {
    running = &app;
    wm = std::thread([&] {
      WindowManagerStandIn stand_in;
      outcome = stand_in.close_main_window(std::chrono::seconds(60));
      running.load()->exit(0);
    });
  };
  EXPECT_EQ(shell::process_main({}, ext, deps), 0);
  if (wm.joinable()) wm.join();
  return outcome;
}

// The tray image folders in `dir` (GTK may keep folders of its own there too).
std::vector<fs::path> icon_folders(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tallywick-icons-")) found.push_back(e.path());
  return found;
}

}  // namespace

// Run by CTest inside a D-Bus session bus, as on a desktop.
TEST(WindowMode, TheWebViewLoadsThePageAndCallsACommand) { run_window_until_the_page_calls(); }

// Run by CTest with a session bus address where no bus listens (its own CTest entry): the
// tray is not shown, a warning says why, and the window works.
TEST(WindowModeWithoutSessionBus, TheWindowWorksWithoutATray) {
  test::LogCapture logs;
  run_window_until_the_page_calls();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No D-Bus session bus")) << "was a session bus reachable?";
}

// No notification-area host on the session bus and no system tray on the display: the tray
// icon is shown by nobody, so closing the window minimises it (it stays on the task bar)
// instead of hiding it for good.
TEST(WindowMode, ClosingWithoutANotificationAreaMinimisesTheWindow) {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  EXPECT_EQ(close_the_window_in_window_mode(), Closed::Minimised);
}

// With a host that shows the tray icon, closing hides the window to the tray.
TEST(WindowMode, ClosingWithANotificationAreaHidesTheWindow) {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  StatusNotifierHostStandIn host;
  ASSERT_TRUE(host.ok()) << "could not own the watcher's name on the session bus";
  EXPECT_EQ(close_the_window_in_window_mode(), Closed::Hidden);
}

// The desktop matches a window to its menu entry by the window's class, which the entry
// names as StartupWMClass: the window shell gives its windows that class.
TEST(WindowMode, TheWindowHasTheClassTheMenuEntryNames) {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  auto desktop = platform::desktop::make_gtk_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  platform::desktop::WindowOptions o;
  o.url = "about:blank";
  ASSERT_TRUE((*desktop)->create_window(o));
  WindowManagerStandIn display;
  std::string cls;
  for (int i = 0; i < 500 && cls.empty(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    cls = display.window_class(o.title);
    if (cls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cls, TALLYWICK_WM_CLASS);
}

// The tray image is written where only this user can reach it: a fresh folder in the
// user's runtime folder, never a folder of a predictable name in the shared temporary one.
TEST(WindowMode, TheTrayImageGoesToAPrivateFolder) {
  ASSERT_TRUE(platform::desktop::display_available()) << "run under xvfb-run";
  test::TempDir tmp;
  const fs::path runtime = tmp.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // Planted by someone else before the application started.
  const fs::path planted = fs::temp_directory_path() / fmt::format("tallywick-icons-{}", ::getpid());
  fs::create_directories(planted);

  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    auto desktop = platform::desktop::make_gtk_desktop();
    ASSERT_TRUE(desktop) << desktop.error();
    platform::desktop::TrayOptions tray;
    tray.id = "main";
    tray.tooltip = "Ostrevin";
    tray.icon_png = shell::build_application_context().default_window_icon_png;
    ASSERT_FALSE(tray.icon_png.empty());
    ASSERT_TRUE((*desktop)->create_tray(tray));

    EXPECT_TRUE(fs::is_empty(planted));
    auto folders = icon_folders(runtime);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(folders[0].filename(), planted.filename());
    struct stat st{};
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(folders[0] / "tallywick-tray.png", std::ios::binary);
    std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, tray.icon_png);
  }
  // The folder goes with the desktop.
  EXPECT_TRUE(icon_folders(runtime).empty());
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(planted);
}

TEST(WindowMode, AMissingWebViewRuntimeEndsWithCodeOne) {
  shell::ProcessDeps deps = shell::default_process_deps();
  deps.real_process = false;
  deps.webview_runtime = []() -> std::expected<std::string, std::string> { return std::unexpected("missing"); };
  std::string caption;
  deps.show_error_box = [&](const std::string& c, const std::string&) {
    caption = c;
    return true;
  };
  std::ostringstream err;
  deps.err = &err;
  EXPECT_EQ(shell::process_main({}, {}, deps), 1);
  EXPECT_EQ(caption, "Tallywick - Missing Dependency");
  EXPECT_NE(err.str().find("restart Tallywick."), std::string::npos);
}

TEST(WindowMode, TheRealRuntimeCheckFindsWebKitGtk) {
  auto v = platform::desktop::webview_runtime_version();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->substr(0, 2), "2.");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
