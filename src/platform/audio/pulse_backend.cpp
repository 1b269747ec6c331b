// PulseAudio backend. One PulseMainloop object owns the threaded mainloop, its lock and
// the wait-for-operation loop; every query and stream goes through it.
#include "platform/audio/pulse_backend.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tw::platform::audio {

// ---------------------------------------------------------------------------------------
// The one owner of the threaded mainloop and its context.
class PulseMainloop {
 public:
  // `server` empty: the server the environment names.
  static std::expected<std::shared_ptr<PulseMainloop>, std::string> connect(const std::string& server) {
    auto self = std::shared_ptr<PulseMainloop>(new PulseMainloop());
    if (auto r = self->open(server); !r) return std::unexpected(r.error());
    return self;
  }

  ~PulseMainloop() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Runs `fn` with the mainloop lock held.
  template <typename F>
  auto locked(F&& fn) {
    struct Guard {
      pa_threaded_mainloop* l;
      ~Guard() { pa_threaded_mainloop_unlock(l); }
    };
    pa_threaded_mainloop_lock(loop_);
    Guard g{loop_};
    return fn();
  }

  // Waits (lock held) until `op` is done; false when the operation was cancelled or the
  // context failed. Takes over the reference.
  bool wait(pa_operation* op) {
    if (!op) return false;
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) {
      if (!context_good()) break;
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return st == PA_OPERATION_DONE;
  }

  // Waits (lock held) for a condition that a callback makes true and signals.
  template <typename Pred>
  void wait_until(Pred pred) {
    while (!pred()) pa_threaded_mainloop_wait(loop_);
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return ctx_; }
  bool context_good() const {
    return ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
  }
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

 private:
  PulseMainloop() = default;

  std::expected<void, std::string> open(const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("cannot create the PulseAudio mainloop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tallywick");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tallywick.app");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tallywick", props);
    pa_proplist_free(props);
    if (!ctx_) return std::unexpected(std::string("cannot create the PulseAudio context"));
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* self) { static_cast<PulseMainloop*>(self)->signal(); }, this);
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(fmt_error("connect"));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return std::unexpected(std::string("cannot start the PulseAudio mainloop thread"));
    }
    bool ready = locked([&] {
      for (;;) {
        auto st = pa_context_get_state(ctx_);
        if (st == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(st)) return false;
        pa_threaded_mainloop_wait(loop_);
      }
    });
    if (!ready) return std::unexpected(fmt_error("connect"));
    return {};
  }

  std::string fmt_error(const char* what) const {
    return std::string("PulseAudio ") + what + ": " + pa_strerror(pa_context_errno(ctx_));
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

namespace {

struct ServerDefaults {
  std::string sink;
  std::string source;
};

struct SinkData {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
};

struct SourceData {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  // A sink's monitor: what that sink plays, never a microphone.
  bool monitor = false;
};

struct SinkInputData {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  std::optional<std::uint32_t> pid;
};

// The queries below must run with the mainloop lock held.
std::optional<ServerDefaults> query_defaults(PulseMainloop& ml) {
  struct Ud {
    PulseMainloop* ml;
    std::optional<ServerDefaults> out;
  } ud{&ml, std::nullopt};
  auto* op = pa_context_get_server_info(
      ml.context(),
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (i) {
          u->out = ServerDefaults{i->default_sink_name ? i->default_sink_name : "",
                                  i->default_source_name ? i->default_source_name : ""};
        }
        u->ml->signal();
      },
      &ud);
  if (!ml.wait(op)) return std::nullopt;
  return ud.out;
}

std::vector<SinkData> query_sinks(PulseMainloop& ml, const char* by_name) {
  struct Ud {
    PulseMainloop* ml;
    std::vector<SinkData> out;
  } ud{&ml, {}};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* u = static_cast<Ud*>(p);
    if (eol == 0 && i) {
      u->out.push_back(SinkData{i->index, i->name ? i->name : "", i->description ? i->description : "",
                                i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
    }
    if (eol != 0) u->ml->signal();
  };
  pa_operation* op = by_name ? pa_context_get_sink_info_by_name(ml.context(), by_name, cb, &ud)
                             : pa_context_get_sink_info_list(ml.context(), cb, &ud);
  ml.wait(op);
  return ud.out;
}

std::optional<SourceData> query_source(PulseMainloop& ml, const std::string& name) {
  struct Ud {
    PulseMainloop* ml;
    std::optional<SourceData> out;
  } ud{&ml, std::nullopt};
  auto* op = pa_context_get_source_info_by_name(
      ml.context(), name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) {
          u->out = SourceData{i->name ? i->name : "", i->description ? i->description : "", i->sample_spec,
                              i->monitor_of_sink != PA_INVALID_INDEX};
        }
        if (eol != 0) u->ml->signal();
      },
      &ud);
  ml.wait(op);
  return ud.out;
}

std::vector<SourceData> query_sources(PulseMainloop& ml) {
  struct Ud {
    PulseMainloop* ml;
    std::vector<SourceData> out;
  } ud{&ml, {}};
  auto* op = pa_context_get_source_info_list(
      ml.context(),
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) {
          u->out.push_back(SourceData{i->name ? i->name : "", i->description ? i->description : "", i->sample_spec,
                                      i->monitor_of_sink != PA_INVALID_INDEX});
        }
        if (eol != 0) u->ml->signal();
      },
      &ud);
  ml.wait(op);
  return ud.out;
}

std::vector<SinkInputData> query_sink_inputs(PulseMainloop& ml) {
  struct Ud {
    PulseMainloop* ml;
    std::vector<SinkInputData> out;
  } ud{&ml, {}};
  auto* op = pa_context_get_sink_input_info_list(
      ml.context(),
      [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) {
          SinkInputData d{i->index, i->sink, std::nullopt};
          if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            char* end = nullptr;
            unsigned long v = std::strtoul(pid, &end, 10);
            if (end && *end == '\0' && end != pid) d.pid = static_cast<std::uint32_t>(v);
          }
          u->out.push_back(d);
        }
        if (eol != 0) u->ml->signal();
      },
      &ud);
  ml.wait(op);
  return ud.out;
}

std::string sample_format_name(pa_sample_format_t f) {
  const char* n = pa_sample_format_to_string(f);
  return n ? n : "unknown";
}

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

// ---------------------------------------------------------------------------------------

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
    return StreamConfig{spec.channels, spec.rate, sample_format_name(spec.format), 0};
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
  auto s = std::make_unique<PulseRecordStream>(*ml, source, spec, std::nullopt, std::move(on_data),
                                               std::move(on_error));
  if (auto r = s->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<InputStream>(new PulseInputStream(std::move(s)));
}

std::vector<std::expected<void, std::string>> PulseBackend::start_streams(std::span<InputStream* const> streams) {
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
  return std::unique_ptr<ProcessLoopbackClient>(new PulseProcessLoopback(*ml, pid, *fmt));
}

// ---------------------------------------------------------------------------------------
// Audio sessions: the streams of the default devices with their owners' properties.

namespace {

std::optional<std::uint32_t> proplist_pid(const pa_proplist* props) {
  const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!pid) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(pid, &end, 10);
  if (!end || *end != '\0' || end == pid) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> proplist_text(const pa_proplist* props, const char* key) {
  const char* v = pa_proplist_gets(props, key);
  if (!v) return std::nullopt;
  return std::string(v);
}

struct StreamEntry {
  std::uint32_t device = 0;  // the sink or source it plays on or records from
  AudioSessionInfo info;
};

std::optional<std::uint32_t> source_index(PulseMainloop& ml, const std::string& name) {
  struct Ud {
    PulseMainloop* ml;
    std::optional<std::uint32_t> out;
  } ud{&ml, std::nullopt};
  auto* op = pa_context_get_source_info_by_name(
      ml.context(), name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) u->out = i->index;
        if (eol != 0) u->ml->signal();
      },
      &ud);
  if (!ml.wait(op)) return std::nullopt;
  return ud.out;
}

template <typename Info>
StreamEntry stream_entry(const Info* i, std::uint32_t device, const char* kind) {
  StreamEntry e;
  e.device = device;
  e.info.pid = proplist_pid(i->proplist);
  e.info.state = i->corked ? SessionState::Inactive : SessionState::Active;
  e.info.instance_id = std::string(kind) + "-" + std::to_string(i->index);
  e.info.display_name = proplist_text(i->proplist, PA_PROP_APPLICATION_NAME);
  return e;
}

std::optional<std::vector<StreamEntry>> query_playback_streams(PulseMainloop& ml) {
  struct Ud {
    PulseMainloop* ml;
    std::vector<StreamEntry> out;
  } ud{&ml, {}};
  auto* op = pa_context_get_sink_input_info_list(
      ml.context(),
      [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) u->out.push_back(stream_entry(i, i->sink, "sink-input"));
        if (eol != 0) u->ml->signal();
      },
      &ud);
  if (!ml.wait(op)) return std::nullopt;
  return std::move(ud.out);
}

std::optional<std::vector<StreamEntry>> query_recording_streams(PulseMainloop& ml) {
  struct Ud {
    PulseMainloop* ml;
    std::vector<StreamEntry> out;
  } ud{&ml, {}};
  auto* op = pa_context_get_source_output_info_list(
      ml.context(),
      [](pa_context*, const pa_source_output_info* i, int eol, void* p) {
        auto* u = static_cast<Ud*>(p);
        if (eol == 0 && i) u->out.push_back(stream_entry(i, i->source, "source-output"));
        if (eol != 0) u->ml->signal();
      },
      &ud);
  if (!ml.wait(op)) return std::nullopt;
  return std::move(ud.out);
}

std::vector<AudioSessionInfo> on_device(std::vector<StreamEntry> entries, std::uint32_t device) {
  std::vector<AudioSessionInfo> out;
  for (auto& e : entries)
    if (e.device == device) out.push_back(std::move(e.info));
  return out;
}

}  // namespace

std::optional<std::vector<AudioSessionInfo>> PulseBackend::playback_sessions() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<std::vector<AudioSessionInfo>> {
    auto d = query_defaults(**ml);
    if (!d || d->sink.empty()) return std::nullopt;
    auto sinks = query_sinks(**ml, d->sink.c_str());
    if (sinks.empty()) return std::nullopt;
    auto streams = query_playback_streams(**ml);
    if (!streams) return std::nullopt;
    return on_device(std::move(*streams), sinks.front().index);
  });
}

std::optional<std::vector<AudioSessionInfo>> PulseBackend::recording_sessions() {
  auto ml = loop();
  if (!ml) return std::nullopt;
  return (*ml)->locked([&]() -> std::optional<std::vector<AudioSessionInfo>> {
    auto d = query_defaults(**ml);
    if (!d || d->source.empty()) return std::nullopt;
    auto index = source_index(**ml, d->source);
    if (!index) return std::nullopt;
    auto streams = query_recording_streams(**ml);
    if (!streams) return std::nullopt;
    return on_device(std::move(*streams), *index);
  });
}

std::shared_ptr<AudioBackend> system_backend() {
  static std::shared_ptr<AudioBackend> backend = std::make_shared<PulseBackend>();
  return backend;
}

}  // namespace tw::platform::audio
