// The application handle given to every command beside the state: named events to the
// page, the tray and the main window (on the main thread), the worker pools, exit and
// restart. It also holds the shell's window-event hook and tray handlers.
#pragma once

#include "core/app_config.hpp"
#include "core/self_update.hpp"
#include "platform/desktop/desktop.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tw::core {

struct AppState;

// Fan-out of named events to every connected page (one queue per subscriber).
class EventHub {
 public:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> frames;  // ready-made Server-Sent-Events frames
    bool closed = false;
  };

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Queues the event for every subscriber; the number of subscribers reached.
  std::size_t publish(std::string_view event, std::string_view payload_json);
  void close_all();
  // Ends one subscription: its stream finishes once its queued frames are sent.
  void close(const std::shared_ptr<Subscriber>& s);
  std::size_t subscriber_count() const;
  static bool is_closed(Subscriber& s);

  // Waits up to `timeout` for the next frame; nothing on time-out or when closed.
  static std::optional<std::string> next_frame(Subscriber& s, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};

class Application {
 public:
  static constexpr const char* kMainWindow = "main";
  static constexpr const char* kTrayId = "main";

  Application(AppConfig config, platform::desktop::Desktop& desktop, std::vector<std::string> args,
              unsigned worker_threads = 0);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppConfig& config() const { return config_; }
  platform::desktop::Desktop& desktop() { return desktop_; }
  const std::vector<std::string>& args() const { return args_; }
  boost::asio::thread_pool& workers() { return workers_; }
  // For long blocking work (flows, downloads, child processes).
  boost::asio::thread_pool& blocking() { return blocking_; }
  EventHub& events() { return events_; }

  // Sends a named event with its JSON payload text to the page; false when it could not
  // be sent (the bridge is shut down).
  bool emit(std::string_view event, std::string_view payload_json);

  // The managed state: placed once by the start-up hook.
  void manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;
  // Waits until the state is managed (or `timeout`); false on time-out.
  bool wait_for_state(std::chrono::milliseconds timeout) const;

  // Runs `task` on the main thread and waits for it (from any other thread).
  std::expected<void, std::string> run_on_main(std::function<std::expected<void, std::string>()> task,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Sets the tooltip of the tray icon `id` on the main thread: "Tray icon not found" when
  // there is none.
  std::expected<void, std::string> set_tray_tooltip(const std::string& id, const std::string& text);

  // Main thread: show, restore and focus window "main"; each failure ignored.
  void show_main_window();
  // Ends the event loop with `code`.
  void exit(int code);
  // Ends the event loop and starts the program again with the same arguments.
  void restart();
  bool restart_requested() const { return restart_requested_; }

  // The program's self-update (none: the updater finds nothing) and the offers the page
  // holds.
  void set_self_update(std::shared_ptr<SelfUpdate> updater) { self_update_ = std::move(updater); }
  const std::shared_ptr<SelfUpdate>& self_update() const { return self_update_; }
  UpdateResources& update_resources() { return update_resources_; }

  // The shell's hooks (main thread).
  bool on_window_event(const std::string& label, platform::desktop::WindowEvent event);
  // Hides the window when the tray icon is shown (true), else minimises it.
  bool put_window_away(const std::string& label);
  void on_tray_menu_event(const std::string& item_id);
  void on_tray_icon_event(const platform::desktop::TrayIconEvent& event);

 private:
  AppConfig config_;
  platform::desktop::Desktop& desktop_;
  std::vector<std::string> args_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  EventHub events_;
  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_ready_;
  std::shared_ptr<AppState> state_;
  std::atomic<bool> restart_requested_{false};
  std::shared_ptr<SelfUpdate> self_update_;
  UpdateResources update_resources_;
};

}  // namespace tw::core
