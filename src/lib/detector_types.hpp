// What the application state carries for meeting detection: the detector's events (sent
// by the detector thread over the state's unbounded channel) and its control record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace tw::lib {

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

// A meeting reported while a manual recording ran.
struct PendingAutoStart {
  std::string app;
  std::uint32_t pid = 0;

  bool operator==(const PendingAutoStart&) const = default;
};

// The meeting the user is being asked about (prompt mode).
struct PendingAutoPrompt {
  std::string prompt_id;  // version-4 UUID, hyphenated lower case
  std::string app;
  std::chrono::sys_time<std::chrono::nanoseconds> detected_at{};
  std::uint32_t pid = 0;

  bool operator==(const PendingAutoPrompt&) const = default;
};

// The capture session that the automatic recording started: its id, and whether it is
// still a warm-up (provisional) capture.
struct AutoCaptureOwner {
  std::string session_id;
  bool provisional = false;

  bool operator==(const AutoCaptureOwner&) const = default;
};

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

}  // namespace tw::lib
