// A desktop without a display: serve mode's shell and the tests' double. Its event loop
// is a task queue on the calling thread; windows and tray icons are records, so tray
// look-ups and tooltips work and tests can see every request the shell made.
#pragma once

#include "platform/desktop/desktop.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tw::platform::desktop {

class HeadlessDesktop final : public Desktop {
 public:
  struct WindowRecord {
    WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
  };
  struct TrayRecord {
    TrayOptions options;
  };

  // Serve mode keeps no record of requests (only the current state, for example the
  // current tooltip); tests keep one.
  explicit HeadlessDesktop(bool record_calls = true) : record_calls_(record_calls) {}

  int run_event_loop(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  bool post_to_main(std::function<void()> task) override;

  void set_window_event_handler(std::function<bool(const std::string&, WindowEvent)> handler) override;
  Result create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) const override;
  Result show_window(const std::string& label) override;
  Result hide_window(const std::string& label) override;
  Result unminimize_window(const std::string& label) override;
  Result minimize_window(const std::string& label) override;
  Result focus_window(const std::string& label) override;

  Result create_tray(TrayOptions options) override;
  bool has_tray(const std::string& id) const override;
  Result set_tray_tooltip(const std::string& id, const std::string& text) override;
  // Tests choose; serve mode has no window to put away.
  bool tray_icons_shown() const override;

  std::optional<std::string> open_file_dialog(const FileDialogOptions& options) override;
  std::optional<std::string> save_file_dialog(const FileDialogOptions& options) override;
  // No display: only a test that set the dialogs' answer has dialogs.
  bool can_show_file_dialogs() const override;

  // --- for tests -------------------------------------------------------------------
  // Every request in order, as "show_window main", "set_tray_tooltip main Recording", ...
  // (empty when the desktop records none)
  std::vector<std::string> calls() const;
  std::optional<WindowRecord> window(const std::string& label) const;
  std::optional<std::string> tray_tooltip(const std::string& id) const;
  // Delivers a close request as the window manager would; true when it was prevented.
  bool request_close(const std::string& label);
  void click_tray_menu(const std::string& tray_id, const std::string& item_id);
  void send_tray_icon_event(const std::string& tray_id, const TrayIconEvent& event);
  // Failure injection.
  void fail_tray_creation(std::string error) { tray_error_ = std::move(error); }
  void fail_window_requests(bool fail) { fail_windows_ = fail; }
  // A desktop without a notification-area host (the tray icon exists but nobody shows it).
  void set_tray_icons_shown(bool shown) {
    std::lock_guard lock(mutex_);
    tray_icons_shown_ = shown;
  }
  // Answers of the file dialogs (nothing = cancelled).
  void set_dialog_answer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    dialog_answer_ = std::move(path);
    dialogs_answered_ = true;
  }

 private:
  void record(std::string call);

  const bool record_calls_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool exiting_ = false;
  bool ended_ = false;
  int exit_code_ = 0;
  std::function<bool(const std::string&, WindowEvent)> window_handler_;
  std::map<std::string, WindowRecord> windows_;
  std::map<std::string, TrayRecord> trays_;
  std::vector<std::string> calls_;
  std::optional<std::string> tray_error_;
  bool fail_windows_ = false;
  bool tray_icons_shown_ = true;
  std::optional<std::string> dialog_answer_;
  bool dialogs_answered_ = false;
};

}  // namespace tw::platform::desktop
