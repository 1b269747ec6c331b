// The one command test harness: a running application over the headless desktop with every
// command group registered, an application state over a temporary data folder, calls by
// name with JSON arguments (as the bridge makes them) and a recorder of emitted events.
#pragma once

#include "commands/commands.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/router.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class CommandHarness : public ShellFixture {
 public:
  struct Options {
    // False: the state is not managed until manage_state() (for "before start-up" cases).
    bool manage_state = true;
    // Changes the state before it is handed over (fake engines, folders, flags).
    std::function<void(core::AppState&)> prepare;
  };

  CommandHarness() : CommandHarness(Options{}) {}
  explicit CommandHarness(Options options) {
    commands::register_all(*router);
    subscriber_ = app->events().subscribe();
    start_loop();
    if (options.manage_state) manage_state(options.prepare);
  }
  ~CommandHarness() { app->events().unsubscribe(subscriber_); }

  // The data folder of the managed state.
  std::filesystem::path data_dir() const { return tmp.path() / "data"; }

  void manage_state(const std::function<void(core::AppState&)>& prepare = {}) {
    auto st = core::new_app_state(data_dir(), {});
    ASSERT_TRUE(st) << st.error().message();
    if (prepare) prepare(*st->state);
    detector_events_rx = std::make_unique<common::Receiver<audio::DetectorEvent>>(std::move(st->detector_events_rx));
    state = std::shared_ptr<core::AppState>(std::move(st->state));
    app->manage(state);
  }

  // Calls a command as the bridge does and waits for its one answer.
  core::CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto p = std::make_shared<std::promise<core::CommandReply>>();
    auto f = p->get_future();
    if (!router->invoke_handler({name, std::move(args), "main", [p](core::CommandReply r) { p->set_value(std::move(r)); }}))
      return std::unexpected(core::command_not_found_text(name));
    return f.get();
  }

  // The answer parsed as JSON; a failed call fails the test and gives null.
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    if (!r) return nullptr;
    return nlohmann::json::parse(*r);
  }

  // The error text of a call that must fail ("" when it succeeded, which fails the test).
  std::string err(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? *r : "");
    return r ? std::string() : r.error();
  }

  // Every event emitted so far, in order.
  std::vector<RecordedEvent> events() {
    drain(std::chrono::milliseconds(0));
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> events(std::string_view name) {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits for the next event called `name` not yet returned by this function.
  std::optional<RecordedEvent> wait_for_event(std::string_view name,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (; waited_ < events_.size(); ++waited_)
          if (events_[waited_].name == name) return events_[waited_++];
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      drain(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                                                std::chrono::milliseconds(50)));
    }
  }
  void clear_events() {
    drain(std::chrono::milliseconds(0));
    std::lock_guard lock(mu_);
    events_.clear();
    waited_ = 0;
  }

  std::shared_ptr<core::AppState> state;
  std::unique_ptr<common::Receiver<audio::DetectorEvent>> detector_events_rx;

 private:
  // Moves the queued frames ("event: <name>\ndata: <json>\n\n") into the record.
  void drain(std::chrono::milliseconds first_wait) {
    auto wait = first_wait;
    while (auto frame = core::EventHub::next_frame(*subscriber_, wait)) {
      wait = std::chrono::milliseconds(0);
      RecordedEvent e;
      auto nl = frame->find('\n');
      e.name = frame->substr(7, nl - 7);
      auto data = frame->substr(nl + 7);
      while (!data.empty() && data.back() == '\n') data.pop_back();
      e.payload = nlohmann::json::parse(data, nullptr, false);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
  }

  std::shared_ptr<core::EventHub::Subscriber> subscriber_;
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::size_t waited_ = 0;
};

}  // namespace tw::test
