// HeadlessDesktop: the display-less desktop of serve mode and of the tests.
#include "platform/desktop/headless_desktop.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tw::platform::desktop {

int HeadlessDesktop::run_event_loop(std::function<void()> on_ready) {
  if (on_ready) post_to_main(std::move(on_ready));
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return exiting_ || !tasks_.empty(); });
    if (exiting_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  ended_ = true;
  tasks_.clear();
  return exit_code_;
}

void HeadlessDesktop::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (!exiting_) exit_code_ = code;
  exiting_ = true;
  wake_.notify_all();
}

bool HeadlessDesktop::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_ || exiting_) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_all();
  return true;
}

void HeadlessDesktop::record(std::string call) {
  if (!record_calls_) return;
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void HeadlessDesktop::set_window_event_handler(std::function<bool(const std::string&, WindowEvent)> handler) {
  window_handler_ = std::move(handler);
}

Result HeadlessDesktop::create_window(const WindowOptions& options) {
  record(fmt::format("create_window {}", options.label));
  std::lock_guard lock(mutex_);
  WindowRecord rec{options, options.visible, false, options.visible};
  windows_[options.label] = std::move(rec);
  return {};
}

bool HeadlessDesktop::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

#define TW_WINDOW_REQUEST(name, body)                                   \
  Result HeadlessDesktop::name(const std::string& label) {              \
    record(fmt::format(#name " {}", label));                            \
    std::lock_guard lock(mutex_);                                       \
    auto it = windows_.find(label);                                     \
    if (it == windows_.end()) return std::unexpected("window not found"); \
    if (fail_windows_) return std::unexpected(#name " failed");         \
    auto& w = it->second;                                               \
    body;                                                               \
    return {};                                                          \
  }

TW_WINDOW_REQUEST(show_window, w.visible = true)
TW_WINDOW_REQUEST(hide_window, w.visible = false; w.focused = false)
TW_WINDOW_REQUEST(unminimize_window, w.minimized = false)
TW_WINDOW_REQUEST(minimize_window, w.minimized = true; w.focused = false)
TW_WINDOW_REQUEST(focus_window, w.focused = true)
#undef TW_WINDOW_REQUEST

Result HeadlessDesktop::create_tray(TrayOptions options) {
  record(fmt::format("create_tray {}", options.id));
  std::lock_guard lock(mutex_);
  if (tray_error_) return std::unexpected(*tray_error_);
  std::string id = options.id;
  trays_[id] = TrayRecord{std::move(options)};
  return {};
}

bool HeadlessDesktop::tray_icons_shown() const {
  std::lock_guard lock(mutex_);
  return tray_icons_shown_;
}

bool HeadlessDesktop::has_tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

Result HeadlessDesktop::set_tray_tooltip(const std::string& id, const std::string& text) {
  record(fmt::format("set_tray_tooltip {} {}", id, text));
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("tray icon not found");
  it->second.options.tooltip = text;
  return {};
}

std::optional<std::string> HeadlessDesktop::open_file_dialog(const FileDialogOptions&) {
  record("open_file_dialog");
  std::lock_guard lock(mutex_);
  return dialog_answer_;
}

std::optional<std::string> HeadlessDesktop::save_file_dialog(const FileDialogOptions&) {
  record("save_file_dialog");
  std::lock_guard lock(mutex_);
  return dialog_answer_;
}

bool HeadlessDesktop::can_show_file_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_answered_;
}

std::vector<std::string> HeadlessDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<HeadlessDesktop::WindowRecord> HeadlessDesktop::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HeadlessDesktop::tray_tooltip(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.options.tooltip;
}

bool HeadlessDesktop::request_close(const std::string& label) {
  bool prevented = window_handler_ ? window_handler_(label, WindowEvent::CloseRequested) : false;
  if (!prevented) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  return prevented;
}

void HeadlessDesktop::click_tray_menu(const std::string& tray_id, const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return;
    handler = it->second.options.on_menu;
  }
  if (handler) handler(item_id);
}

void HeadlessDesktop::send_tray_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return;
    handler = it->second.options.on_icon;
  }
  if (handler) handler(event);
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace tw::platform::desktop
