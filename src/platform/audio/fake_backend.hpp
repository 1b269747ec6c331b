// A scripted audio backend for tests and benchmarks: devices, configurations and failures
// are set up front; each stream delivers its script on a virtual clock that advances
// only when the capture code sleeps, so captures run deterministically at full speed.
#pragma once

#include "platform/audio/backend.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::platform::audio {

// One scripted event of a stream: at `at` after the stream started, deliver `block`
// (interleaved floats) or report `error`.
struct FakeStep {
  std::chrono::milliseconds at{0};
  std::vector<float> block;
  std::optional<std::string> error;
};

// Fills `out` with block number `index` (delivered at index × period after the start);
// returns false when the stream has nothing more to deliver.
using FakeGenerator = std::function<bool(std::uint64_t index, std::vector<float>& out)>;

struct FakeDevice {
  std::string name;
  StreamConfig config;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // How long the server takes to answer a start: the virtual clock moves on by this much
  // while start() waits, and the stream runs from the answer on.
  std::chrono::milliseconds start_latency{0};
  std::vector<FakeStep> script;
  FakeGenerator generator;
  std::chrono::milliseconds generator_period{10};
};

struct FakePacketStep {
  std::chrono::milliseconds at{0};
  LoopbackPacket packet;
  std::optional<std::string> error;
};

class FakeBackend final : public AudioBackend {
 public:
  using Clock = std::chrono::steady_clock;

  // Set up before the capture starts.
  std::optional<FakeDevice> input;
  std::optional<FakeDevice> output;
  std::vector<FakeDevice> other_outputs;  // listed after the default output
  std::optional<std::string> comms_name;
  bool loopback_supported = true;
  std::optional<std::string> activation_error;
  std::optional<std::string> loopback_start_error;
  LoopbackFormat loopback_format{2, 48000, 32};
  std::vector<FakePacketStep> loopback_script;
  FakeGenerator loopback_generator;  // blocks of floats, one packet each
  std::chrono::milliseconds loopback_period{10};
  std::optional<std::string> server_problem;  // what sound_server_problem answers

  FakeBackend();

  // The virtual clock. `sleep` advances it and delivers what became due, then calls the
  // sleep hook (tests use it to clear `running` at a chosen moment).
  Clock::time_point now() const;
  void sleep(std::chrono::milliseconds d);
  void set_sleep_hook(std::function<void()> hook);
  std::chrono::milliseconds elapsed() const;

  // True when every started stream has delivered its whole script.
  bool all_delivered() const;
  int streams_started() const { return streams_started_.load(); }
  std::optional<std::string> sound_server_problem() override { return server_problem; }
  int streams_released() const { return streams_released_.load(); }

  std::string host_name() const override { return "FakeHost"; }
  std::optional<Device> default_input_device() override;
  std::optional<Device> default_output_device() override;
  std::vector<Device> output_devices() override;
  std::expected<StreamConfig, std::string> default_config(const Device& device) override;
  std::optional<std::string> communications_endpoint_name() override { return comms_name; }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override;
  // All requests first, then one wait for the slowest answer.
  std::vector<std::expected<void, std::string>> start_streams(std::span<InputStream* const> streams) override;
  // The virtual times since the clock's origin at which each started stream began
  // running, by device name, in start order.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> start_times() const;
  bool process_loopback_supported() override { return loopback_supported; }
  std::expected<std::unique_ptr<ProcessLoopbackClient>, std::string> activate_process_loopback(
      std::uint32_t pid) override;

  struct StreamState;
  struct LoopbackState;

 private:
  const FakeDevice* find(const Device& device) const;
  void pump();

  mutable std::mutex mu_;
  Clock::time_point now_;
  std::function<void()> hook_;
  std::vector<std::shared_ptr<StreamState>> streams_;
  std::vector<std::pair<std::string, Clock::time_point>> start_log_;
  std::atomic<int> streams_started_{0};
  std::atomic<int> streams_released_{0};

  friend class FakeInputStream;
  friend class FakeLoopbackClient;
};

}  // namespace tw::platform::audio
