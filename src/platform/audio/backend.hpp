// The audio device layer the capture code records through: default devices, their
// stream configurations, input streams delivering 32-bit float blocks to callbacks, and
// the loopback of one process tree. PulseAudio implements it; a scripted fake stands in
// for it in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::audio {

enum class DeviceKind { Input, Output };

struct Device {
  std::string id;    // the backend's handle (PulseAudio source or sink name)
  std::string name;  // shown in logs; empty when it cannot be read
  DeviceKind kind = DeviceKind::Input;
};

// A device's default stream configuration. Streams are always opened for 32-bit floats;
// `sample_format` only names the device's own format for the logs.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string sample_format;
  std::uint32_t buffer_frames = 0;  // 0 = the backend's default
};

// Called on the backend's stream thread with one interleaved block. Must not block long.
using DataCallback = std::function<void(std::span<const float>)>;
using ErrorCallback = std::function<void(std::string_view)>;

// An open input stream. Releasing (destroying) it stops it; no callback runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

// Format of the per-process loopback packets.
struct LoopbackFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // 16 (signed integers) or 32 (floats)
};

// One packet from the per-process loopback client; `data` holds frames × channels
// samples of `bits_per_sample` width, little-endian.
struct LoopbackPacket {
  std::uint32_t frames = 0;
  bool silent = false;
  std::vector<std::uint8_t> data;
};

// A polled client recording the audio of one process tree.
class ProcessLoopbackClient {
 public:
  virtual ~ProcessLoopbackClient() = default;
  virtual LoopbackFormat format() const = 0;
  virtual std::expected<void, std::string> start() = 0;
  virtual void stop() = 0;
  // The next packet, nothing when no packet is waiting, or an error text.
  virtual std::expected<std::optional<LoopbackPacket>, std::string> read_packet() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual std::string host_name() const = 0;
  virtual std::optional<Device> default_input_device() = 0;
  virtual std::optional<Device> default_output_device() = 0;
  virtual std::vector<Device> output_devices() = 0;
  virtual std::expected<StreamConfig, std::string> default_config(const Device& device) = 0;
  // The friendly name of the communications render endpoint, when the platform has one.
  virtual std::optional<std::string> communications_endpoint_name() = 0;
  // An input stream on `device`; on an output device it records what the device plays.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
  // Starts several streams together, so that none begins later than it must: one result
  // per stream, in order. The default starts them one after the other.
  virtual std::vector<std::expected<void, std::string>> start_streams(std::span<InputStream* const> streams) {
    std::vector<std::expected<void, std::string>> out;
    for (auto* s : streams) out.push_back(s ? s->start() : std::unexpected(std::string("no stream")));
    return out;
  }
  // Whether the loopback of one process tree can be recorded here.
  virtual bool process_loopback_supported() = 0;
  virtual std::expected<std::unique_ptr<ProcessLoopbackClient>, std::string> activate_process_loopback(
      std::uint32_t pid) = 0;
  // Why no sound server answers (asked when no device is found), or nothing when one does.
  virtual std::optional<std::string> sound_server_problem() { return std::nullopt; }
};

// The real backend (PulseAudio), one per process, connected on first use.
std::shared_ptr<AudioBackend> system_backend();

}  // namespace tw::platform::audio
