// The desktop shell's platform interface: one event loop on the main thread, windows
// that show a web page, one tray icon with a menu, native dialogs. The GTK/WebKitGTK
// implementation serves window mode; HeadlessDesktop serves serve mode and the tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform::desktop {

struct WindowOptions {
  std::string label = "main";
  std::string title = "Tallywick";
  double width = 1024;
  double height = 768;
  std::string url;
  bool visible = true;
  bool resizable = true;
  bool zoom_hotkeys_enabled = false;
  std::vector<std::uint8_t> icon_png;  // the default window icon, PNG bytes
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_png;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

enum class WindowEvent { CloseRequested, Other };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

using Result = std::expected<void, std::string>;

// Every method except post_to_main and request_exit must be called on the main thread
// (the thread that runs run_event_loop).
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Runs the event loop on the calling thread; on_ready runs once on it when the loop
  // has started. Returns the exit code given to request_exit.
  virtual int run_event_loop(std::function<void()> on_ready) = 0;
  // Ends the event loop with this code (any thread).
  virtual void request_exit(int code) = 0;
  // Runs the task on the main thread (any thread); false when the loop has ended.
  virtual bool post_to_main(std::function<void()> task) = 0;

  // The handler decides about window events; true prevents the default (the close).
  virtual void set_window_event_handler(std::function<bool(const std::string& label, WindowEvent)> handler) = 0;
  virtual Result create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual Result show_window(const std::string& label) = 0;
  virtual Result hide_window(const std::string& label) = 0;
  virtual Result unminimize_window(const std::string& label) = 0;
  // Iconifies the window: it stays on the task bar (or wherever the desktop keeps windows).
  virtual Result minimize_window(const std::string& label) = 0;
  virtual Result focus_window(const std::string& label) = 0;

  virtual Result create_tray(TrayOptions options) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  virtual Result set_tray_tooltip(const std::string& id, const std::string& text) = 0;
  // Whether a tray icon is really shown on this desktop now: a notification-area host
  // (a StatusNotifier host on the session bus, or an X11 system tray) is there to show
  // it. Without one, a window hidden to the tray could never be brought back.
  virtual bool tray_icons_shown() const = 0;

  // Native dialogs; nothing when the user cancels (or no display exists).
  virtual std::optional<std::string> open_file_dialog(const FileDialogOptions& options) = 0;
  virtual std::optional<std::string> save_file_dialog(const FileDialogOptions& options) = 0;
  // Whether the dialogs above can be shown at all; without a display the page shows a
  // dialog of its own instead.
  virtual bool can_show_file_dialogs() const { return true; }
};

// The answer of a dialog operation where no native dialog can be shown; the page answers
// it with its own dialog.
inline constexpr const char* kNoFileDialogText = "No file dialog can be shown without a display";

// True when a graphical display can be reached ($DISPLAY or $WAYLAND_DISPLAY set).
bool display_available();

// The web-view runtime check of window mode: the WebKitGTK library can be loaded and
// reports its version. On success the version text ("2.50.6").
std::expected<std::string, std::string> webview_runtime_version();

// The window shell over GTK, WebKitGTK and AppIndicator; an error when GTK cannot start
// or this build has no GTK.
std::expected<std::unique_ptr<Desktop>, std::string> make_gtk_desktop();

// Shows a modal error box (GTK, when a display can be opened); false when none could be shown.
bool show_error_box(const std::string& title, const std::string& text);

}  // namespace tw::platform::desktop
