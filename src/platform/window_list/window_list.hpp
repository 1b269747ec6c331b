// The desktop's top-level windows as meeting detection sees them: owner process,
// visibility and title. X11 answers through the window manager's client list
// (`_NET_CLIENT_LIST`, `_NET_WM_PID`, `_NET_WM_NAME`); without a display there are none.
// Titles belong to other programs: callers match them in memory and never log them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform::window_list {

struct TopLevelWindow {
  std::optional<std::uint32_t> pid;  // absent when the window names no process
  bool visible = false;              // mapped, or minimised (still shown in the task list)
  std::string title;                 // UTF-8, invalid bytes replaced by U+FFFD
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // In the window manager's order; empty without a display or a window manager.
  virtual std::vector<TopLevelWindow> top_level_windows() = 0;
};

// The X11 display named by DISPLAY, connected for each listing.
std::shared_ptr<WindowSource> system_window_source();

class FakeWindowSource final : public WindowSource {
 public:
  void set(std::vector<TopLevelWindow> windows);
  int listings() const;
  std::vector<TopLevelWindow> top_level_windows() override;

 private:
  mutable std::mutex mu_;
  std::vector<TopLevelWindow> windows_;
  int listings_ = 0;
};

}  // namespace tw::platform::window_list
