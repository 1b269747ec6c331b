// Application: the handle of the running application and the event fan-out.
#include "core/application.hpp"

#include "common/log.hpp"
#include "common/processors.hpp"
#include "core/app_state.hpp"
#include "records/json.hpp"

#include <thread>

namespace tw::core {

namespace {
constexpr const char* kApplicationTarget = "tallywick_lib";

unsigned default_workers() {
  unsigned n = processors::usable();
  return n < 4 ? 4 : n;
}
}  // namespace

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) s->closed = true;
  else subscribers_.insert(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(s);
}

std::size_t EventHub::publish(std::string_view event, std::string_view payload_json) {
  // Event names and compact JSON carry no line breaks; a name that does would break the
  // stream's framing, so such names are refused.
  if (event.find_first_of("\r\n") != std::string_view::npos) return 0;
  std::string frame = fmt::format("event: {}\ndata: {}\n\n", event, payload_json);
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) {
    std::lock_guard sl(s->mutex);
    s->frames.push_back(frame);
    s->ready.notify_one();
  }
  return subscribers_.size();
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& s : subscribers_) {
    std::lock_guard sl(s->mutex);
    s->closed = true;
    s->ready.notify_all();
  }
  subscribers_.clear();
}

void EventHub::close(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(s);
  std::lock_guard sl(s->mutex);
  s->closed = true;
  s->ready.notify_all();
}

bool EventHub::is_closed(Subscriber& s) {
  std::lock_guard lock(s.mutex);
  return s.closed;
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::optional<std::string> EventHub::next_frame(Subscriber& s, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s.mutex);
  s.ready.wait_for(lock, timeout, [&] { return s.closed || !s.frames.empty(); });
  if (s.frames.empty()) return std::nullopt;
  std::string f = std::move(s.frames.front());
  s.frames.pop_front();
  return f;
}

Application::Application(AppConfig config, platform::desktop::Desktop& desktop, std::vector<std::string> args,
                         unsigned worker_threads)
    : config_(std::move(config)),
      desktop_(desktop),
      args_(std::move(args)),
      workers_(worker_threads ? worker_threads : default_workers()),
      blocking_(8) {}

Application::~Application() {
  events_.close_all();
  workers_.join();
  blocking_.join();
  // The live transcription's thread sends this application's events and may hold the state
  // for a moment when the application lets go of it: it ends here, before the application
  // goes, whichever thread would have dropped the state last.
  if (auto state = this->state()) state->live_transcription.reset();
}

bool Application::emit(std::string_view event, std::string_view payload_json) {
  std::size_t reached = events_.publish(event, payload_json);
  (void)reached;
  return event.find_first_of("\r\n") == std::string_view::npos;
}

void Application::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  if (state_) return;  // placed once; never replaced
  state_ = std::move(state);
  state_ready_.notify_all();
}

std::shared_ptr<AppState> Application::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool Application::wait_for_state(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  return state_ready_.wait_for(lock, timeout, [&] { return state_ != nullptr; });
}

std::expected<void, std::string> Application::run_on_main(std::function<std::expected<void, std::string>()> task,
                                                          std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = promise->get_future();
  bool posted = desktop_.post_to_main([promise, task = std::move(task)] {
    try {
      promise->set_value(task());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string(e.what())));
    }
  });
  if (!posted) return std::unexpected(std::string("The main thread is no longer running"));
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("The main thread did not answer in time"));
  return future.get();
}

std::expected<void, std::string> Application::set_tray_tooltip(const std::string& id, const std::string& text) {
  return run_on_main([this, id, text]() -> std::expected<void, std::string> {
    if (!desktop_.has_tray(id)) return std::unexpected(std::string("Tray icon not found"));
    return desktop_.set_tray_tooltip(id, text);
  });
}

void Application::show_main_window() {
  if (!desktop_.has_window(kMainWindow)) return;
  (void)desktop_.show_window(kMainWindow);
  (void)desktop_.unminimize_window(kMainWindow);
  (void)desktop_.focus_window(kMainWindow);
}

bool Application::put_window_away(const std::string& label) {
  if (desktop_.has_tray(kTrayId) && desktop_.tray_icons_shown()) {
    (void)desktop_.hide_window(label);
    return true;
  }
  (void)desktop_.minimize_window(label);
  return false;
}

void Application::exit(int code) { desktop_.request_exit(code); }

void Application::restart() {
  restart_requested_ = true;
  desktop_.request_exit(0);
}

bool Application::on_window_event(const std::string& label, platform::desktop::WindowEvent event) {
  if (event != platform::desktop::WindowEvent::CloseRequested) return false;
  // Closing only puts the window away: the page stays loaded. Hidden when the tray icon
  // is shown (the tray brings it back), else minimised, so it stays on the task bar.
  put_window_away(label);
  events_.publish("close-requested", records::quote_json_string(label));
  return true;
}

void Application::on_tray_menu_event(const std::string& item_id) {
  if (item_id == "show") {
    show_main_window();
  } else if (item_id == "quit") {
    exit(0);
  }
}

void Application::on_tray_icon_event(const platform::desktop::TrayIconEvent& event) {
  using platform::desktop::MouseButton;
  using platform::desktop::TrayIconEvent;
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left) show_main_window();
}

}  // namespace tw::core
