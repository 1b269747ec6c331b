// The PulseAudio implementation of the audio device layer: the default source is the
// microphone, the default sink's monitor the output loopback, and the monitor streams of
// one process tree's sink inputs the per-process loopback.
#pragma once

#include "platform/audio/backend.hpp"
#include "platform/audio/sessions.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tw::platform::audio {

class PulseMainloop;

class PulseBackend final : public AudioBackend {
 public:
  PulseBackend() = default;
  // A backend of the server at `server` (a PulseAudio server address) instead of the
  // one the environment names.
  explicit PulseBackend(std::string server) : server_(std::move(server)) {}
  ~PulseBackend() override;

  // Whether a PulseAudio server answers (connects on demand).
  bool server_reachable();

  std::string host_name() const override { return "PulseAudio"; }
  std::optional<Device> default_input_device() override;
  std::optional<Device> default_output_device() override;
  std::vector<Device> output_devices() override;
  std::expected<StreamConfig, std::string> default_config(const Device& device) override;
  std::optional<std::string> communications_endpoint_name() override { return std::nullopt; }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override;
  std::vector<std::expected<void, std::string>> start_streams(std::span<InputStream* const> streams) override;
  bool process_loopback_supported() override;
  std::expected<std::unique_ptr<ProcessLoopbackClient>, std::string> activate_process_loopback(
      std::uint32_t pid) override;
  std::optional<std::string> sound_server_problem() override;

  // The streams playing on the default sink (sink inputs) and those recording from the
  // default source (source outputs) as audio sessions; nothing without a server or a
  // default device.
  std::optional<std::vector<AudioSessionInfo>> playback_sessions();
  std::optional<std::vector<AudioSessionInfo>> recording_sessions();

 private:
  std::expected<std::shared_ptr<PulseMainloop>, std::string> loop();

  std::string server_;
  std::mutex mu_;
  std::shared_ptr<PulseMainloop> loop_;
};

// The process ids of `root` and every process descended from it, read from /proc.
std::set<std::uint32_t> process_tree(std::uint32_t root);

}  // namespace tw::platform::audio
