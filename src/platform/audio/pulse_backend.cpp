// PulseAudio backend: devices, stream configurations, streams and sessions of the server,
// each asked through the one PulseMainloop that owns the threaded mainloop.
#include "platform/audio/pulse_backend.hpp"

#include "platform/audio/detail/pulse_mainloop.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tw::platform::audio {

using detail::query_defaults;
using detail::query_sinks;
using detail::query_source;
using detail::query_sources;

std::set<std::uint32_t> process_tree(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name sits in parentheses and may hold spaces: read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::uint32_t ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    children.emplace(ppid, static_cast<std::uint32_t>(std::stoul(name)));
  }
  std::set<std::uint32_t> out{root};
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    auto p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (out.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return out;
}

PulseBackend::~PulseBackend() = default;

std::expected<std::shared_ptr<PulseMainloop>, std::string> PulseBackend::loop() {
  std::lock_guard lk(mu_);
  if (loop_ && loop_->locked([&] { return loop_->context_good(); })) return loop_;
  auto fresh = PulseMainloop::connect(server_);
  if (!fresh) return std::unexpected(fresh.error());
  loop_ = *fresh;
  return loop_;
}

bool PulseBackend::server_reachable() { return loop().has_value(); }

std::optional<std::string> PulseBackend::sound_server_problem() {
  auto ml = loop();
  if (ml) return std::nullopt;
  return ml.error();
}

std::optional<Device> PulseBackend::default_input_device() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<Device> {
    // With no microphone PulseAudio makes a sink's monitor the default source; taking it
    // would record the other side as "You". Another real source may stand in for it.
    auto d = query_defaults(**ml);
    if (d && !d->source.empty()) {
      if (auto src = query_source(**ml, d->source); src && !src->monitor) {
        return Device{src->name, src->name, DeviceKind::Input};
      }
    }
    for (auto& src : query_sources(**ml)) {
      if (!src.monitor) return Device{src.name, src.name, DeviceKind::Input};
    }
    return std::nullopt;
  });
}

std::optional<Device> PulseBackend::default_output_device() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<Device> {
    auto d = query_defaults(**ml);
    if (!d || d->sink.empty()) return std::nullopt;
    auto sinks = query_sinks(**ml, d->sink.c_str());
    if (sinks.empty()) return std::nullopt;
    return Device{sinks.front().name, sinks.front().name, DeviceKind::Output};
  });
}

std::vector<Device> PulseBackend::output_devices() {
  auto ml = loop();
  if (!ml) return {};
  return (*ml)->locked([&] {
    std::vector<Device> out;
    for (auto& s : query_sinks(**ml, nullptr)) out.push_back(Device{s.name, s.name, DeviceKind::Output});
    return out;
  });
}

std::expected<StreamConfig, std::string> PulseBackend::default_config(const Device& device) {
  auto ml = loop();
  if (!ml) return std::unexpected(ml.error());
  return (*ml)->locked([&]() -> std::expected<StreamConfig, std::string> {
    pa_sample_spec spec{};
    if (device.kind == DeviceKind::Output) {
      auto sinks = query_sinks(**ml, device.id.c_str());
      if (sinks.empty()) return std::unexpected("no such sink: " + device.id);
      spec = sinks.front().spec;
    } else {
      auto src = query_source(**ml, device.id);
      if (!src) return std::unexpected("no such source: " + device.id);
      spec = src->spec;
    }
    return StreamConfig{spec.channels, spec.rate, detail::sample_format_name(spec.format), 0};
  });
}

std::expected<std::unique_ptr<InputStream>, std::string> PulseBackend::build_input_stream(
    const Device& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) {
  auto ml = loop();
  if (!ml) return std::unexpected(ml.error());
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0) {
    return std::unexpected(std::string("invalid stream configuration"));
  }
  std::string source = device.id;
  if (device.kind == DeviceKind::Output) {
    auto monitor = (*ml)->locked([&]() -> std::string {
      auto sinks = query_sinks(**ml, device.id.c_str());
      return sinks.empty() ? std::string() : sinks.front().monitor_source;
    });
    if (monitor.empty()) return std::unexpected("sink has no monitor source: " + device.id);
    source = monitor;
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  return detail::open_input_stream(*ml, source, spec, std::move(on_data), std::move(on_error));
}

std::vector<std::expected<void, std::string>> PulseBackend::start_streams(std::span<InputStream* const> streams) {
  return detail::start_input_streams(streams);
}

bool PulseBackend::process_loopback_supported() {
  auto ml = loop();
  if (!ml) return false;
  return (*ml)->locked([&] {
    auto d = query_defaults(**ml);
    if (!d || d->sink.empty()) return false;
    auto sinks = query_sinks(**ml, d->sink.c_str());
    return !sinks.empty() && !sinks.front().monitor_source.empty();
  });
}

std::expected<std::unique_ptr<ProcessLoopbackClient>, std::string> PulseBackend::activate_process_loopback(
    std::uint32_t pid) {
  auto ml = loop();
  if (!ml) return std::unexpected(ml.error());
  auto fmt = (*ml)->locked([&]() -> std::optional<LoopbackFormat> {
    auto d = query_defaults(**ml);
    if (!d || d->sink.empty()) return std::nullopt;
    auto sinks = query_sinks(**ml, d->sink.c_str());
    if (sinks.empty() || sinks.front().monitor_source.empty()) return std::nullopt;
    return LoopbackFormat{sinks.front().spec.channels, sinks.front().spec.rate, 32};
  });
  if (!fmt) return std::unexpected(std::string("no default sink with a monitor source"));
  return detail::process_loopback(*ml, pid, *fmt);
}

// ---------------------------------------------------------------------------------------
// Audio sessions: the streams of the default devices with their owners' properties.

std::optional<std::vector<AudioSessionInfo>> PulseBackend::playback_sessions() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<std::vector<AudioSessionInfo>> {
    auto d = query_defaults(**ml);
    if (!d || d->sink.empty()) return std::nullopt;
    auto sinks = query_sinks(**ml, d->sink.c_str());
    if (sinks.empty()) return std::nullopt;
    return detail::playback_sessions_on(**ml, sinks.front().index);
  });
}

std::optional<std::vector<AudioSessionInfo>> PulseBackend::recording_sessions() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<std::vector<AudioSessionInfo>> {
    auto d = query_defaults(**ml);
    if (!d || d->source.empty()) return std::nullopt;
    return detail::recording_sessions_on(**ml, d->source);
  });
}

std::shared_ptr<AudioBackend> system_backend() {
  static std::shared_ptr<AudioBackend> backend = std::make_shared<PulseBackend>();
  return backend;
}

}  // namespace tw::platform::audio