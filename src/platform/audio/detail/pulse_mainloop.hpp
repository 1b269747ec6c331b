// What the PulseAudio backend's parts share: the one owner of the threaded mainloop (its
// lock and its wait for an operation), the server's answers the queries read, and the
// streams the backend builds.
#pragma once

#include "platform/audio/backend.hpp"
#include "platform/audio/sessions.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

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

  // The one shape of a server query, run with the lock held: `start(context, callback,
  // userdata)` makes the request with the callback handed to it, `take(info)` receives
  // each answer, and the wait lasts until the operation is done. The callback is the list
  // form (items, then an end marker) or, for a `start` taking the single-answer form
  // (the server's information), one call. False when the operation failed or was
  // cancelled, or the context went bad.
  template <typename Info, typename Start, typename Take>
  bool query(Start&& start, Take&& take) {
    struct Collector {
      PulseMainloop* ml;
      Take* take;
      static void on_item(pa_context*, const Info* i, int eol, void* p) {
        auto* c = static_cast<Collector*>(p);
        if (eol == 0 && i) (*c->take)(*i);
        if (eol != 0) c->ml->signal();
      }
      static void on_answer(pa_context*, const Info* i, void* p) {
        auto* c = static_cast<Collector*>(p);
        if (i) (*c->take)(*i);
        c->ml->signal();
      }
    };
    Collector c{this, &take};
    using ListCallback = void (*)(pa_context*, const Info*, int, void*);
    if constexpr (std::is_invocable_v<Start, pa_context*, ListCallback, void*>) {
      return wait(start(ctx_, &Collector::on_item, &c));
    } else {
      return wait(start(ctx_, &Collector::on_answer, &c));
    }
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

namespace detail {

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
std::optional<ServerDefaults> query_defaults(PulseMainloop& ml);
// Every sink, or only the one named `by_name` when given.
std::vector<SinkData> query_sinks(PulseMainloop& ml, const char* by_name);
std::optional<SourceData> query_source(PulseMainloop& ml, const std::string& name);
std::vector<SourceData> query_sources(PulseMainloop& ml);
std::vector<SinkInputData> query_sink_inputs(PulseMainloop& ml);
// The sessions of the default devices: the streams playing on the sink with index
// `sink_index`, and those recording from the source named `source`.
std::optional<std::vector<AudioSessionInfo>> playback_sessions_on(PulseMainloop& ml, std::uint32_t sink_index);
std::optional<std::vector<AudioSessionInfo>> recording_sessions_on(PulseMainloop& ml, const std::string& source);

std::string sample_format_name(pa_sample_format_t f);

// A record stream on `source` in the form `spec`, built (not started) on `ml`.
std::expected<std::unique_ptr<InputStream>, std::string> open_input_stream(std::shared_ptr<PulseMainloop> ml,
                                                                           std::string source, pa_sample_spec spec,
                                                                           DataCallback on_data,
                                                                           ErrorCallback on_error);
// Starts the streams built by `open_input_stream` side by side; others are started alone.
std::vector<std::expected<void, std::string>> start_input_streams(std::span<InputStream* const> streams);
// The loopback of the process tree under `pid`, mixed from its sink inputs' monitors.
std::unique_ptr<ProcessLoopbackClient> process_loopback(std::shared_ptr<PulseMainloop> ml, std::uint32_t pid,
                                                        LoopbackFormat fmt);

}  // namespace detail
}  // namespace tw::platform::audio
