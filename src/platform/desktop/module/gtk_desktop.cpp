// The window shell of window mode, built as a module that is loaded only in window mode
// (so serve mode never maps GTK and WebKitGTK): GTK 3 windows holding a WebKitGTK view,
// an AppIndicator tray icon with its menu, GTK file dialogs and the error box.
#include "platform/desktop/desktop.hpp"


#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#ifdef TALLYWICK_HAVE_GTK
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#endif

namespace tw::platform::desktop {

#ifdef TALLYWICK_HAVE_GTK

namespace {

// Where the module's warnings go: the loader hands in the application's log.
void (*warning_sink)(const char*) = nullptr;

void warn(const std::string& text) {
  if (warning_sink) warning_sink(text.c_str());
  else std::fprintf(stderr, "%s\n", text.c_str());
}

// A folder only this user can enter, for files the desktop reads by name: made fresh with
// an unpredictable name (mkdtemp, mode 0700) in the user's runtime folder when it is a
// private folder of this user, else in the temporary folder.
std::optional<std::filesystem::path> make_private_folder(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base;
  struct stat st{};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    base = runtime;
  else
    base = std::filesystem::temp_directory_path(ec);
  if (base.empty()) return std::nullopt;
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

// The tray indicator talks to the desktop over the D-Bus session bus; without one it must
// not be created at all (the indicator library does not survive a missing bus).
std::optional<std::string> session_bus_missing() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    g_object_unref(bus);
    return std::nullopt;
  }
  std::string why = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return why;
}

// A StatusNotifier host is registered with the watcher on the session bus: the indicator
// is shown by it. Asked afresh each time (a panel may start or end at any moment), without
// starting a watcher that is not running.
bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  GVariant* boxed = nullptr;
  g_variant_get(answer, "(v)", &boxed);
  const bool registered = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
  if (boxed) g_variant_unref(boxed);
  g_variant_unref(answer);
  return registered;
}

// An X11 system tray owns the screen's tray selection: the indicator library's fallback
// icon is embedded there when no StatusNotifier host runs.
bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return selection != None && XGetSelectionOwner(x, selection) != None;
}

bool gtk_started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // The windows' class, by which the desktop matches them to the menu entry (its
    // StartupWMClass); the program's name, which also names the web view's folders, stays.
    // Set once GTK runs: its start sets the class from the program's name.
    ok = gtk_init_check(nullptr, nullptr);
    if (ok) gdk_set_program_class(TALLYWICK_WM_CLASS);
  });
  return ok;
}

GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

class GtkDesktop final : public Desktop {
 public:
  ~GtkDesktop() override {
    // A window's "destroy" handler removes it from windows_ while it is destroyed: the
    // windows are taken out of the map first, which the loop then never changes under it.
    auto windows = std::exchange(windows_, {});
    for (auto& [label, w] : windows) {
      if (w.window) gtk_widget_destroy(w.window);
    }
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  int run_event_loop(std::function<void()> on_ready) override {
    if (on_ready) post_to_main(std::move(on_ready));
    running_ = true;
    gtk_main();
    running_ = false;
    ended_ = true;
    return exit_code_.load();
  }

  void request_exit(int code) override {
    bool expected = false;
    if (exiting_.compare_exchange_strong(expected, true)) {
      exit_code_ = code;
      g_idle_add([](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, nullptr);
    }
  }

  bool post_to_main(std::function<void()> task) override {
    if (ended_) return false;
    g_idle_add(run_posted, new std::function<void()>(std::move(task)));
    return true;
  }

  void set_window_event_handler(std::function<bool(const std::string&, WindowEvent)> handler) override {
    window_handler_ = std::move(handler);
  }

  Result create_window(const WindowOptions& o) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return std::unexpected(std::string("cannot create the window"));
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(o.width), static_cast<int>(o.height));
    gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
    if (GdkPixbuf* icon = pixbuf_from_png(o.icon_png)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    GtkWidget* view = webkit_web_view_new();
    if (!view) return std::unexpected(std::string("cannot create the web view"));
    gtk_container_add(GTK_CONTAINER(window), view);

    auto* entry = new Entry{this, o.label};
    entries_.emplace_back(entry);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* e = static_cast<Entry*>(data);
                       bool prevent = e->self->window_handler_ &&
                                      e->self->window_handler_(e->label, WindowEvent::CloseRequested);
                       return prevent ? TRUE : FALSE;
                     }), entry);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* e = static_cast<Entry*>(data);
                       e->self->windows_.erase(e->label);
                     }), entry);
    if (!o.zoom_hotkeys_enabled) {
      // The page cannot be zoomed from the keyboard: swallow Ctrl with +, - and 0.
      g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer) -> gboolean {
                         if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
                         switch (ev->keyval) {
                           case GDK_KEY_plus: case GDK_KEY_minus: case GDK_KEY_equal: case GDK_KEY_0:
                           case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
                             return TRUE;
                           default:
                             return FALSE;
                         }
                       }), nullptr);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
    windows_[o.label] = Window{window, view};
    if (o.visible) gtk_widget_show_all(window);
    else gtk_widget_realize(window), gtk_widget_show(view);
    return {};
  }

  bool has_window(const std::string& label) const override { return windows_.contains(label); }

  Result show_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string("window not found"));
    gtk_widget_show_all(w->window);
    return {};
  }
  Result hide_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string("window not found"));
    gtk_widget_hide(w->window);
    return {};
  }
  Result unminimize_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string("window not found"));
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  Result minimize_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string("window not found"));
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
  }
  Result focus_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string("window not found"));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }

  Result create_tray(TrayOptions o) override {
    auto tray = std::make_unique<Tray>();
    tray->on_menu = std::move(o.on_menu);
    tray->on_icon = std::move(o.on_icon);
    // A desktop without a session bus has no notification area to show the icon in: the
    // tray is kept without an indicator (its tooltip calls do nothing) and the window
    // works as before.
    if (auto why = session_bus_missing()) {
      warn(fmt::format("No D-Bus session bus ({}): the tray icon is not shown", *why));
      trays_[o.id] = std::move(tray);
      return {};
    }
    // The image is written to a private folder and named by its absolute path. No icon
    // theme folder is given: with one, the indicator library's fallback icon (used when no
    // tray host answers on the bus) reads past the end of the theme's search path.
    if (icon_dir_.empty()) {
      auto dir = make_private_folder("tallywick-icons");
      if (!dir) return std::unexpected(fmt::format("cannot make a folder for the tray icon: {}", std::strerror(errno)));
      icon_dir_ = *dir;
    }
    const std::string icon_path = (icon_dir_ / "tallywick-tray.png").string();
    if (!o.icon_png.empty()) {
      std::ofstream out(icon_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(o.icon_png.data()), static_cast<std::streamsize>(o.icon_png.size()));
    }
    AppIndicator* indicator =
        app_indicator_new(o.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_icon_full(indicator, icon_path.c_str(), o.tooltip.c_str());
    app_indicator_set_title(indicator, o.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    tray->indicator = indicator;
    for (const auto& item : o.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      auto* ctx = new MenuEntry{tray.get(), item.id};
      tray->menu_entries.emplace_back(ctx);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* e = static_cast<MenuEntry*>(data);
                         if (e->tray->on_menu) e->tray->on_menu(e->id);
                       }), ctx);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      // The indicator's secondary activation (middle click) brings the window back like
      // "show"; the left click opens the menu, as indicators do.
      if (item.id == "show") app_indicator_set_secondary_activate_target(indicator, mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[o.id] = std::move(tray);
    return {};
  }

  bool has_tray(const std::string& id) const override { return trays_.contains(id); }

  Result set_tray_tooltip(const std::string& id, const std::string& text) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
    // Indicators have no hover text of their own; the title is what hosts show.
    if (it->second->indicator) app_indicator_set_title(it->second->indicator, text.c_str());
    return {};
  }

  bool tray_icons_shown() const override {
    // Without a session bus no indicator is made at all (create_tray).
    if (session_bus_missing()) return false;
    return status_notifier_host_registered() || x11_system_tray_present();
  }

  std::optional<std::string> open_file_dialog(const FileDialogOptions& o) override {
    return run_dialog(o, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  }
  std::optional<std::string> save_file_dialog(const FileDialogOptions& o) override {
    return run_dialog(o, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  }

 private:
  struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
  };
  struct Entry {
    GtkDesktop* self;
    std::string label;
  };
  struct Tray;
  struct MenuEntry {
    Tray* tray;
    std::string id;
  };
  struct Tray {
    AppIndicator* indicator = nullptr;
    std::function<void(const std::string&)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    std::vector<std::unique_ptr<MenuEntry>> menu_entries;
  };

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  std::optional<std::string> run_dialog(const FileDialogOptions& o, GtkFileChooserAction action, const char* accept) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.c_str(), nullptr, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (o.default_path) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), o.default_path->c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    std::optional<std::string> result;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        result = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return result;
  }

  std::map<std::string, Window> windows_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  std::filesystem::path icon_dir_;  // private folder of the tray image, removed with the desktop
  std::function<bool(const std::string&, WindowEvent)> window_handler_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace

}  // namespace tw::platform::desktop

// The module's entry points, looked up by name after dlopen.
extern "C" void tw_desktop_gtk_set_warning_sink(void (*sink)(const char*)) {
  tw::platform::desktop::warning_sink = sink;
}

extern "C" tw::platform::desktop::Desktop* tw_desktop_gtk_create(char* error, std::size_t error_size) {
  using namespace tw::platform::desktop;
  if (!gtk_started()) {
    std::snprintf(error, error_size, "%s", "cannot open the display");
    return nullptr;
  }
  return new GtkDesktop();
}

extern "C" bool tw_desktop_gtk_error_box(const char* title, const char* text) {
  using namespace tw::platform::desktop;
  if (!gtk_started()) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

#endif
