// The meeting detector's events (sent by the detector thread over the application
// state's unbounded channel) and its control record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace tw::audio {

namespace detector_event {
struct WarmupStarted {
  std::string app;
  std::uint32_t pid = 0;
};
struct WarmupCancelled {
  std::string app;
};
struct MeetingStarted {
  std::string app;
  std::uint32_t pid = 0;
};
struct MeetingEnded {
  std::string app;
};
}  // namespace detector_event

using DetectorEvent = std::variant<detector_event::WarmupStarted, detector_event::WarmupCancelled,
                                   detector_event::MeetingStarted, detector_event::MeetingEnded>;

// The detector's control record: the running flag it shares with its thread, and the
// thread's join handle.
struct DetectorControl {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> handle;

  DetectorControl() = default;
  DetectorControl(DetectorControl&&) = default;
  DetectorControl& operator=(DetectorControl&&) = default;
  ~DetectorControl() {
    // The thread is never joined; it ends with the process.
    if (handle && handle->joinable()) handle->detach();
  }
};

}  // namespace tw::audio
