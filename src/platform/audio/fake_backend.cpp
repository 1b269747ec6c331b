// The scripted audio backend: streams deliver their scripts when the virtual clock passes
// each step's time.
#include "platform/audio/fake_backend.hpp"

#include <algorithm>
#include <cstring>

namespace tw::platform::audio {

struct FakeBackend::StreamState {
  FakeDevice device;
  DataCallback on_data;
  ErrorCallback on_error;
  bool started = false;
  bool released = false;
  Clock::time_point start_time{};
  std::size_t next_step = 0;
  std::uint64_t next_block = 0;
  bool generator_done = false;

  bool delivered() const {
    return next_step >= device.script.size() && (!device.generator || generator_done);
  }
};

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(FakeBackend* owner, std::shared_ptr<FakeBackend::StreamState> st)
      : owner_(owner), st_(std::move(st)) {}
  ~FakeInputStream() override {
    std::lock_guard lk(owner_->mu_);
    st_->released = true;
    owner_->streams_released_++;
  }
  std::expected<void, std::string> start() override {
    {
      std::lock_guard lk(owner_->mu_);
      if (st_->device.start_error) return std::unexpected(*st_->device.start_error);
    }
    // The wait for the server's answer, on the virtual clock.
    if (st_->device.start_latency.count() > 0) owner_->sleep(st_->device.start_latency);
    std::lock_guard lk(owner_->mu_);
    begin();
    return {};
  }

  // Under the owner's lock.
  void begin() {
    st_->started = true;
    st_->start_time = owner_->now_;
    owner_->streams_started_++;
    owner_->start_log_.emplace_back(st_->device.name, st_->start_time);
  }
  const std::shared_ptr<FakeBackend::StreamState>& state() const { return st_; }

 private:
  FakeBackend* owner_;
  std::shared_ptr<FakeBackend::StreamState> st_;
};

class FakeLoopbackClient final : public ProcessLoopbackClient {
 public:
  explicit FakeLoopbackClient(FakeBackend* owner) : owner_(owner) {}
  LoopbackFormat format() const override { return owner_->loopback_format; }
  std::expected<void, std::string> start() override {
    std::lock_guard lk(owner_->mu_);
    if (owner_->loopback_start_error) return std::unexpected(*owner_->loopback_start_error);
    started_ = true;
    start_time_ = owner_->now_;
    return {};
  }
  void stop() override { started_ = false; }
  std::expected<std::optional<LoopbackPacket>, std::string> read_packet() override {
    std::lock_guard lk(owner_->mu_);
    if (!started_) return std::optional<LoopbackPacket>{};
    auto elapsed = owner_->now_ - start_time_;
    if (next_ < owner_->loopback_script.size() && owner_->loopback_script[next_].at <= elapsed) {
      const auto& step = owner_->loopback_script[next_++];
      if (step.error) return std::unexpected(*step.error);
      return std::optional<LoopbackPacket>{step.packet};
    }
    if (owner_->loopback_generator && !gen_done_ &&
        owner_->loopback_period * static_cast<std::int64_t>(block_) <= elapsed) {
      std::vector<float> buf;
      if (!owner_->loopback_generator(block_++, buf)) {
        gen_done_ = true;
        return std::optional<LoopbackPacket>{};
      }
      LoopbackPacket p;
      std::size_t ch = owner_->loopback_format.channels ? owner_->loopback_format.channels : 1;
      p.frames = static_cast<std::uint32_t>(buf.size() / ch);
      p.data.resize(buf.size() * sizeof(float));
      std::memcpy(p.data.data(), buf.data(), p.data.size());
      return std::optional<LoopbackPacket>{std::move(p)};
    }
    return std::optional<LoopbackPacket>{};
  }

 private:
  FakeBackend* owner_;
  bool started_ = false;
  FakeBackend::Clock::time_point start_time_{};
  std::size_t next_ = 0;
  std::uint64_t block_ = 0;
  bool gen_done_ = false;
};

FakeBackend::FakeBackend() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

FakeBackend::Clock::time_point FakeBackend::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::milliseconds FakeBackend::elapsed() const {
  std::lock_guard lk(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - (Clock::time_point{} + std::chrono::hours(1)));
}

void FakeBackend::set_sleep_hook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void FakeBackend::sleep(std::chrono::milliseconds d) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    hook = hook_;
  }
  pump();
  if (hook) hook();
}

bool FakeBackend::all_delivered() const {
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) {
    if (s->started && !s->released && !s->delivered()) return false;
  }
  return true;
}

void FakeBackend::pump() {
  struct Delivery {
    std::shared_ptr<StreamState> st;
    std::vector<float> block;
    std::optional<std::string> error;
  };
  std::vector<Delivery> due;
  {
    std::lock_guard lk(mu_);
    for (auto& s : streams_) {
      if (!s->started || s->released) continue;
      auto elapsed = now_ - s->start_time;
      while (s->next_step < s->device.script.size() && s->device.script[s->next_step].at <= elapsed) {
        const auto& step = s->device.script[s->next_step++];
        due.push_back({s, step.block, step.error});
      }
      while (s->device.generator && !s->generator_done &&
             s->device.generator_period * static_cast<std::int64_t>(s->next_block) <= elapsed) {
        Delivery d{s, {}, std::nullopt};
        if (!s->device.generator(s->next_block++, d.block)) {
          s->generator_done = true;
          break;
        }
        due.push_back(std::move(d));
      }
    }
  }
  for (auto& d : due) {
    if (d.error) {
      if (d.st->on_error) d.st->on_error(*d.error);
    } else if (d.st->on_data) {
      d.st->on_data(std::span<const float>(d.block));
    }
  }
}

const FakeDevice* FakeBackend::find(const Device& device) const {
  if (device.kind == DeviceKind::Input) return input && input->name == device.id ? &*input : nullptr;
  if (output && output->name == device.id) return &*output;
  for (const auto& d : other_outputs) {
    if (d.name == device.id) return &d;
  }
  return nullptr;
}

std::optional<Device> FakeBackend::default_input_device() {
  if (!input) return std::nullopt;
  return Device{input->name, input->name, DeviceKind::Input};
}

std::optional<Device> FakeBackend::default_output_device() {
  if (!output) return std::nullopt;
  return Device{output->name, output->name, DeviceKind::Output};
}

std::vector<Device> FakeBackend::output_devices() {
  std::vector<Device> out;
  if (output) out.push_back(Device{output->name, output->name, DeviceKind::Output});
  for (const auto& d : other_outputs) out.push_back(Device{d.name, d.name, DeviceKind::Output});
  return out;
}

std::expected<StreamConfig, std::string> FakeBackend::default_config(const Device& device) {
  const FakeDevice* d = find(device);
  if (!d) return std::unexpected("unknown device " + device.id);
  if (d->config_error) return std::unexpected(*d->config_error);
  return d->config;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeBackend::build_input_stream(
    const Device& device, const StreamConfig&, DataCallback on_data, ErrorCallback on_error) {
  const FakeDevice* d = find(device);
  if (!d) return std::unexpected("unknown device " + device.id);
  if (d->build_error) return std::unexpected(*d->build_error);
  auto st = std::make_shared<StreamState>();
  st->device = *d;
  st->on_data = std::move(on_data);
  st->on_error = std::move(on_error);
  {
    std::lock_guard lk(mu_);
    streams_.push_back(st);
  }
  return std::unique_ptr<InputStream>(new FakeInputStream(this, st));
}

std::vector<std::expected<void, std::string>> FakeBackend::start_streams(std::span<InputStream* const> streams) {
  std::vector<std::expected<void, std::string>> out(streams.size());
  std::vector<FakeInputStream*> ours;
  std::chrono::milliseconds slowest{0};
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto* f = dynamic_cast<FakeInputStream*>(streams[i]);
      ours.push_back(f);
      if (!f) continue;
      if (f->state()->device.start_error) out[i] = std::unexpected(*f->state()->device.start_error);
      else slowest = std::max(slowest, f->state()->device.start_latency);
    }
  }
  if (slowest.count() > 0) sleep(slowest);
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (ours[i] && out[i]) ours[i]->begin();
  }
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!ours[i] && streams[i]) out[i] = streams[i]->start();
  return out;
}

std::vector<std::pair<std::string, std::chrono::milliseconds>> FakeBackend::start_times() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::chrono::milliseconds>> out;
  const auto origin = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& [name, at] : start_log_)
    out.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(at - origin));
  return out;
}

std::expected<std::unique_ptr<ProcessLoopbackClient>, std::string> FakeBackend::activate_process_loopback(
    std::uint32_t) {
  if (activation_error) return std::unexpected(*activation_error);
  return std::unique_ptr<ProcessLoopbackClient>(new FakeLoopbackClient(this));
}

}  // namespace tw::platform::audio
