// The PulseAudio record streams: one on a device or a sink input's monitor, and the
// loopback of one process tree made of one monitor stream per sink input, summed.
#include "platform/audio/detail/pulse_mainloop.hpp"

#include "platform/audio/pulse_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace tw::platform::audio::detail {
namespace {

// ---------------------------------------------------------------------------------------
// A record stream on one source (optionally narrowed to one sink input).
class PulseRecordStream {
 public:
  PulseRecordStream(std::shared_ptr<PulseMainloop> ml, std::string source, pa_sample_spec spec,
                    std::optional<std::uint32_t> sink_input, DataCallback on_data, ErrorCallback on_error)
      : ml_(std::move(ml)),
        source_(std::move(source)),
        spec_(spec),
        sink_input_(sink_input),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseRecordStream() { close(); }

  std::expected<void, std::string> open() {
    return ml_->locked([&]() -> std::expected<void, std::string> {
      if (!ml_->context_good()) return std::unexpected(std::string("PulseAudio connection lost"));
      stream_ = pa_stream_new(ml_->context(), "tallywick-capture", &spec_, nullptr);
      if (!stream_) return std::unexpected(ml_->last_error());
      if (sink_input_ && pa_stream_set_monitor_stream(stream_, *sink_input_) < 0) {
        return std::unexpected(ml_->last_error());
      }
      pa_stream_set_read_callback(stream_, &PulseRecordStream::on_read, this);
      pa_stream_set_state_callback(stream_, &PulseRecordStream::on_state, this);
      if (!sink_input_) pa_stream_set_moved_callback(stream_, &PulseRecordStream::on_moved, this);
      return {};
    });
  }

  std::expected<void, std::string> start() {
    return ml_->locked([&]() -> std::expected<void, std::string> {
      if (auto r = connect(); !r) return r;
      return wait_ready();
    });
  }

  // The mainloop the stream was built on: its lock is the one the two halves below need.
  const std::shared_ptr<PulseMainloop>& mainloop() const { return ml_; }

  // The two halves of a start, for starting several streams together: the request to the
  // server, then the wait for its answer. Both run with the stream's mainloop lock held.
  std::expected<void, std::string> connect() {
    if (!stream_) return std::unexpected(std::string("stream not built"));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // About 20 ms per delivered block keeps the capture loop's latency low.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec_));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    // A device stream stays on its device: when the device goes away the server ends the
    // stream (reported as a stream error) instead of moving it onto another device, which
    // would record the wrong side under this side's name. A sink input's monitor follows
    // its application's stream wherever that plays: that is the audio it stands for.
    if (!sink_input_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      return std::unexpected(ml_->last_error());
    }
    connected_ = true;
    return {};
  }

  std::expected<void, std::string> wait_ready() {
    if (!connected_) return std::unexpected(std::string("stream not connected"));
    ml_->wait_until([&] {
      auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(ml_->last_error());
    started_ = true;
    return {};
  }

  void close() {
    if (!stream_) return;
    ml_->locked([&] {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      if (connected_) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    });
  }

 private:
  static void on_read(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseRecordStream*>(p);
    const void* data = nullptr;
    size_t nbytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0) return;
      if (nbytes == 0) return;
      // After a loss nothing more counts as this device's audio.
      if (data && !self->reported_) {
        self->on_data_(std::span<const float>(static_cast<const float*>(data), nbytes / sizeof(float)));
      }
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseRecordStream*>(p);
    auto st = pa_stream_get_state(s);
    if (self->started_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      // A device removed under a stream that may not move ends it with "Entity killed".
      std::string text = st == PA_STREAM_FAILED
                             ? "device lost (" + self->source_ + "): " + self->ml_->last_error()
                             : "stream terminated by the server";
      self->report(text);
    }
    self->ml_->signal();
  }

  // A server that moves a stream in spite of the flag (some emulations of the protocol do)
  // has taken it off its device all the same: from here on it records something else.
  static void on_moved(pa_stream* s, void* p) {
    auto* self = static_cast<PulseRecordStream*>(p);
    const char* now_on = pa_stream_get_device_name(s);
    self->report("device lost (" + self->source_ + "): the server moved the stream to " +
                 std::string(now_on ? now_on : "another device"));
  }

  // Once per stream: a lost device is one error, however the server tells it.
  void report(const std::string& text) {
    if (reported_) return;
    reported_ = true;
    if (on_error_) on_error_(text);
  }

  std::shared_ptr<PulseMainloop> ml_;
  std::string source_;
  pa_sample_spec spec_;
  std::optional<std::uint32_t> sink_input_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool connected_ = false;
  bool started_ = false;
  bool reported_ = false;
};

class PulseInputStream final : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<PulseRecordStream> s) : s_(std::move(s)) {}
  std::expected<void, std::string> start() override { return s_->start(); }
  PulseRecordStream& stream() { return *s_; }

 private:
  std::unique_ptr<PulseRecordStream> s_;
};

// ---------------------------------------------------------------------------------------
// The loopback of one process tree: one monitor stream per sink input of the tree, summed.
class PulseProcessLoopback final : public ProcessLoopbackClient {
 public:
  PulseProcessLoopback(std::shared_ptr<PulseMainloop> ml, std::uint32_t pid, LoopbackFormat fmt)
      : ml_(std::move(ml)), pid_(pid), fmt_(fmt) {}
  ~PulseProcessLoopback() override { stop(); }

  LoopbackFormat format() const override { return fmt_; }

  std::expected<void, std::string> start() override {
    started_ = true;
    attach_new_inputs();
    last_scan_ = std::chrono::steady_clock::now();
    return {};
  }

  void stop() override {
    started_ = false;
    streams_.clear();  // releases each stream under the mainloop lock
  }

  std::expected<std::optional<LoopbackPacket>, std::string> read_packet() override {
    if (!started_) return std::unexpected(std::string("client not started"));
    auto now = std::chrono::steady_clock::now();
    if (now - last_scan_ >= std::chrono::seconds(1)) {
      // Sink inputs of the tree come and go (a call's audio starts later): look again.
      last_scan_ = now;
      attach_new_inputs();
    }
    std::lock_guard lk(buf_mu_);
    std::size_t longest = 0;
    for (auto& [idx, buf] : buffers_) longest = std::max(longest, buf.size());
    const std::size_t ch = std::max<std::size_t>(fmt_.channels, 1);
    std::size_t frames = longest / ch;
    if (frames == 0) return std::optional<LoopbackPacket>{};
    std::vector<float> mix(frames * ch, 0.0f);
    for (auto& [idx, buf] : buffers_) {
      std::size_t n = std::min(buf.size() / ch * ch, frames * ch);
      for (std::size_t i = 0; i < n; ++i) mix[i] += buf[i];
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    LoopbackPacket pkt;
    pkt.frames = static_cast<std::uint32_t>(frames);
    pkt.data.resize(mix.size() * sizeof(float));
    std::memcpy(pkt.data.data(), mix.data(), pkt.data.size());
    return std::optional<LoopbackPacket>{std::move(pkt)};
  }

  std::size_t attached() const { return streams_.size(); }

  void attach_new_inputs() {
    auto tree = process_tree(pid_);
    std::vector<std::pair<std::uint32_t, std::string>> wanted;
    ml_->locked([&] {
      if (!ml_->context_good()) return;
      auto inputs = query_sink_inputs(*ml_);
      auto sinks = query_sinks(*ml_, nullptr);
      for (const auto& in : inputs) {
        if (!in.pid || !tree.contains(*in.pid) || streams_.contains(in.index)) continue;
        // The monitor source of the sink the input plays on.
        for (const auto& s : sinks) {
          if (s.index == in.sink && !s.monitor_source.empty()) wanted.emplace_back(in.index, s.monitor_source);
        }
      }
    });
    for (auto& [index, monitor] : wanted) {
      pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, fmt_.sample_rate, static_cast<std::uint8_t>(fmt_.channels)};
      std::uint32_t idx = index;
      auto stream = std::make_unique<PulseRecordStream>(
          ml_, monitor, spec, idx,
          [this, idx](std::span<const float> block) {
            std::lock_guard lk(buf_mu_);
            auto& b = buffers_[idx];
            b.insert(b.end(), block.begin(), block.end());
          },
          // A sink input that ends terminates its monitor stream; the others go on.
          [](std::string_view) {});
      if (!stream->open() || !stream->start()) continue;
      {
        std::lock_guard lk(buf_mu_);
        buffers_[idx];
      }
      streams_.emplace(idx, std::move(stream));
    }
  }

 private:
  std::shared_ptr<PulseMainloop> ml_;
  std::uint32_t pid_;
  LoopbackFormat fmt_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_scan_{};
  std::map<std::uint32_t, std::unique_ptr<PulseRecordStream>> streams_;
  std::mutex buf_mu_;
  std::map<std::uint32_t, std::vector<float>> buffers_;
};

}  // namespace

std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(std::shared_ptr<PulseMainloop> ml,
                                                                           std::string source, pa_sample_spec spec,
                                                                           DataCallback on_data,
                                                                           ErrorCallback on_error) {
  auto s = std::make_unique<PulseRecordStream>(std::move(ml), std::move(source), spec, std::nullopt,
                                               std::move(on_data), std::move(on_error));
  if (auto r = s->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<InputStream>(new PulseInputStream(std::move(s)));
}

std::vector<std::expected<void, std::string>> start_input_streams(std::span<InputStream* const> streams) {
  std::vector<std::expected<void, std::string>> out(streams.size());
  std::vector<PulseInputStream*> ours;
  for (auto* s : streams) ours.push_back(dynamic_cast<PulseInputStream*>(s));
  // Each stream is started under the lock of the mainloop it was built on (the backend's
  // current loop may be a newer one, made after the server went away). Within one loop
  // every request goes out before any answer is awaited: the streams start one round
  // trip after the call, side by side, instead of one round trip after the other.
  std::vector<std::shared_ptr<PulseMainloop>> loops;
  for (auto* s : ours)
    if (s && std::find(loops.begin(), loops.end(), s->stream().mainloop()) == loops.end())
      loops.push_back(s->stream().mainloop());
  for (const auto& ml : loops) {
    auto on_this_loop = [&](std::size_t i) { return ours[i] && ours[i]->stream().mainloop() == ml; };
    ml->locked([&] {
      for (std::size_t i = 0; i < streams.size(); ++i)
        if (on_this_loop(i)) out[i] = ours[i]->stream().connect();
      for (std::size_t i = 0; i < streams.size(); ++i)
        if (on_this_loop(i) && out[i]) out[i] = ours[i]->stream().wait_ready();
    });
  }
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (!ours[i] && streams[i]) out[i] = streams[i]->start();
  return out;
}

std::unique_ptr<ProcessLoopbackClient> process_loopback(std::shared_ptr<PulseMainloop> ml, std::uint32_t pid,
                                                        LoopbackFormat fmt) {
  return std::unique_ptr<ProcessLoopbackClient>(new PulseProcessLoopback(std::move(ml), pid, fmt));
}

}  // namespace tw::platform::audio::detail
