// Single-endpoint and dual capture threads: poll the streams' shared states, downmix,
// resample to 16 kHz in 1024-frame chunks, convert and write.
#include "audio/capture.hpp"

#include "audio/conversion.hpp"
#include "audio/resampler.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

namespace {

constexpr const char* kCaptureTarget = "tallywick_lib::audio::capture";
constexpr std::chrono::milliseconds kIdleSleep{5};
constexpr std::size_t kExcessLimit = 8000;

long whole_seconds(CaptureEnv::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

CaptureFailure fail(AudioError e, std::uint64_t written = 0) { return CaptureFailure{std::move(e), written}; }

// At a stop the streams get this long, at most, to deliver the audio up to the stop
// instant: what a stream still holds back (its latency) would otherwise be lost.
constexpr std::chrono::milliseconds kStopCatchUp{500};
// A stream counts as caught up this close to the stop instant (device clocks drift).
constexpr std::uint32_t kCatchUpSlackDivisor = 100;  // 10 ms

// What the capture thread has taken of one stream, for the stop's catch-up.
struct Delivery {
  std::optional<CaptureEnv::Clock::time_point> first_at;
  std::uint64_t first_frames = 0;
  std::uint64_t frames = 0;

  void took(CaptureEnv::Clock::time_point now, std::uint64_t n) {
    if (n == 0) return;
    if (!first_at) {
      first_at = now;
      first_frames = n;
    }
    frames += n;
  }
  // Frames of the audio up to `stop_at` that have not been taken yet (a stream that never
  // delivered owes nothing: there is nothing to wait for).
  std::uint64_t owed(CaptureEnv::Clock::time_point stop_at, std::uint32_t rate) const {
    if (!first_at || rate == 0) return 0;
    const double secs = std::max(0.0, std::chrono::duration<double>(stop_at - *first_at).count());
    const auto due = first_frames + static_cast<std::uint64_t>(secs * rate);
    const std::uint64_t slack = rate / kCatchUpSlackDivisor;
    return frames + slack >= due ? 0 : due - frames;
  }
};

std::int64_t whole_ms(CaptureEnv::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

CaptureEnv CaptureEnv::system() {
  CaptureEnv env;
  env.backend = pa::system_backend();
  return env;
}

void CaptureEnv::nap(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void on_input_data(SharedStreamState& state, std::atomic<std::uint64_t>* counter, std::span<const float> block) {
  if (counter) counter->fetch_add(block.size(), std::memory_order_relaxed);
  std::lock_guard lk(state.mu);
  state.samples.insert(state.samples.end(), block.begin(), block.end());
}

void on_stream_error(SharedStreamState& state, std::string_view log_format, std::string_view error) {
  log::error(kCaptureTarget, fmt::format(fmt::runtime(log_format), error));
  std::lock_guard lk(state.mu);
  state.has_error = true;
  state.error_text = std::string(error);
}

// No device: a missing sound server is named as such, for it is what the user must start.
AudioError no_device_error(pa::AudioBackend& backend) {
  if (auto why = backend.sound_server_problem()) return AudioError::no_sound_server(std::move(*why));
  return AudioError::no_output_device();
}

// ---------------------------------------------------------------------------------------
// Single endpoint.

CaptureOutcome run_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                  const std::atomic<bool>& running, RingProducer ring, records::CaptureSource source) {
  if (source == records::CaptureSource::Both) {
    return std::unexpected(fail(AudioError(records::IoError::custom(
        records::IoError::Kind::InvalidInput, "CaptureSource::Both must use run_dual_capture_thread"))));
  }
  auto& backend = *env.backend;
  const bool mic = source == records::CaptureSource::Microphone;
  const std::string label = mic ? "microphone" : "loopback";
  log::info(kCaptureTarget, "Using audio host", {{"host", backend.host_name()}});

  auto device = mic ? backend.default_input_device() : backend.default_output_device();
  if (!device) return std::unexpected(fail(no_device_error(backend)));
  log::info(kCaptureTarget, mic ? "Using INPUT device (microphone)" : "Using OUTPUT device (loopback mode)",
            {{"device", device->name}});

  auto config = backend.default_config(*device);
  if (!config) {
    log::error(kCaptureTarget, fmt::format("Failed to get default config: {}", config.error()));
    return std::unexpected(fail(AudioError::no_output_device()));
  }
  log::info(kCaptureTarget, "Audio device config",
            {{"source_label", label},
             {"source_channels", config->channels},
             {"source_sample_rate", config->sample_rate},
             {"sample_format", config->sample_format}});
  if (config->channels == 0 || config->sample_rate == 0) {
    // The downmix divides by the channel count and the ratio by the rate.
    log::error(kCaptureTarget, fmt::format("Failed to get default config: {}", "device reports zero channels or rate"));
    return std::unexpected(fail(AudioError::no_output_device()));
  }

  auto created = wav::Writer::create(output_path);
  if (!created) return std::unexpected(fail(audio_io_error(created.error())));
  std::optional<wav::Writer> writer(std::move(*created));
  log::info(kCaptureTarget, "WAV file created", {{"output_path", output_path.string()}});
  // An error ends the recording with the file closed; the count is what the file holds.
  auto abort_capture = [&](AudioError e) {
    const std::uint64_t kept = writer ? writer->close() : 0;
    writer.reset();
    return std::unexpected(fail(std::move(e), kept));
  };

  const double ratio = static_cast<double>(kRecordingRate) / static_cast<double>(config->sample_rate);
  auto rs = SincResampler::create(ratio);
  if (!rs) {
    log::error(kCaptureTarget, fmt::format("Failed to create resampler: {}", rs.error()));
    return std::unexpected(fail(audio_io_error(rs.error())));
  }

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = std::make_shared<SharedStreamState>();
  state->samples.reserve(static_cast<std::size_t>(config->channels) * config->sample_rate);
  const std::string error_format = backend.host_name() + " stream error: {}";
  auto stream = backend.build_input_stream(
      *device, *config, [state, counter](std::span<const float> b) { on_input_data(*state, counter.get(), b); },
      [state, error_format](std::string_view e) { on_stream_error(*state, error_format, e); });
  if (!stream) {
    log::error(kCaptureTarget, fmt::format("Failed to build input stream: {}", stream.error()));
    return std::unexpected(fail(AudioError::no_output_device()));
  }
  if (auto st = (*stream)->start(); !st) {
    log::error(kCaptureTarget, fmt::format("Failed to start stream: {}", st.error()));
    return std::unexpected(fail(AudioError::device_disconnected()));
  }
  log::info(kCaptureTarget, "Audio capture stream playing — waiting for data...");

  std::uint64_t written = 0;
  std::vector<double> mono;
  mono.reserve(2048);
  std::vector<double> resampled;
  std::vector<float> taken;
  taken.reserve(state->samples.capacity());
  const std::size_t channels = config->channels;

  // Writes one resampled chunk; stops at the first failed write.
  auto write_chunk = [&](const std::vector<double>& chunk) -> std::expected<void, std::string> {
    if (!writer) return {};
    for (double x : chunk) {
      const std::int16_t v = convert_to_i16(x);
      if (auto r = writer->write(v); !r) return r;
      ring.push(v);
      ++written;
    }
    return {};
  };

  Delivery delivery;
  // Takes what the stream delivered into the mono accumulator and writes the chunks it
  // completes; an error ends the recording.
  auto take_and_write = [&]() -> std::optional<CaptureOutcome> {
    {
      std::lock_guard lk(state->mu);
      if (state->has_error) {
        const std::string text = state->error_text.value_or("");
        log::error(kCaptureTarget, "Stream error detected, stopping capture", {{"error", text}});
        return abort_capture(AudioError::device_disconnected());
      }
      taken.clear();
      taken.swap(state->samples);
    }
    if (taken.empty()) return std::nullopt;
    delivery.took(env.clock(), taken.size() / channels);
    const std::size_t trailing = downmix_append(taken, channels, mono);
    if (trailing != 0) {
      log::warn(kCaptureTarget, fmt::format("Incomplete audio frame from {} — dropping {} trailing samples", label, trailing),
                {{"trailing_samples", trailing}, {"channels", channels}});
    }
    resampled.clear();
    auto r = resample_chunks(*rs, mono, resampled);
    if (auto w = write_chunk(resampled); !w) return abort_capture(audio_io_error(w.error()));
    if (!r) {
      log::error(kCaptureTarget, fmt::format("Resampler error: {}", r.error()));
      return abort_capture(audio_io_error(r.error()));
    }
    return std::nullopt;
  };

  auto last_diag = env.clock();
  std::uint64_t last_count = 0;
  while (running.load(std::memory_order_relaxed)) {
    const auto now = env.clock();
    if (whole_seconds(now - last_diag) >= 5) {
      const std::uint64_t total = counter->load();
      log::info(kCaptureTarget, fmt::format("Capture diagnostic ({})", label),
                {{"callback_samples_total", total},
                 {"callback_samples_delta", total - last_count},
                 {"written_samples", written},
                 {"mono_accum_len", mono.size()}});
      if (total == 0) {
        log::warn(kCaptureTarget, fmt::format("No audio data received from {} device after 5+ seconds. For loopback: ensure "
                                       "audio is playing on the system. For microphone: check that a recording "
                                       "device is enabled.",
                                       label));
      }
      last_count = total;
      last_diag = now;
    }
    const std::uint64_t before = delivery.frames;
    if (auto ended = take_and_write()) return std::move(*ended);
    if (delivery.frames == before) env.nap(kIdleSleep);
  }

  // The stop: the stream delivers what it still holds of the audio up to now.
  {
    const auto stop_at = env.clock();
    const auto deadline = stop_at + kStopCatchUp;
    while (delivery.owed(stop_at, config->sample_rate) > 0 && env.clock() < deadline) {
      env.nap(kIdleSleep);
      if (auto ended = take_and_write()) return std::move(*ended);
    }
    if (auto ended = take_and_write()) return std::move(*ended);
    log::debug(kCaptureTarget, fmt::format("Capture stop: stream caught up ({})", label),
               {{"waited_ms", whole_ms(env.clock() - stop_at)},
                {"owed_ms", delivery.owed(stop_at, config->sample_rate) * 1000 / config->sample_rate}});
  }

  // The last frames that never filled a chunk, and the filter's delay.
  resampled.clear();
  if (resample_tail(*rs, mono, resampled)) {
    if (auto w = write_chunk(resampled); !w) return abort_capture(audio_io_error(w.error()));
  }

  stream->reset();
  auto fin = writer->finalize();
  const std::uint64_t on_disk = writer->samples_on_disk();
  writer.reset();
  if (!fin) return std::unexpected(fail(audio_io_error(fin.error()), on_disk));
  log::info(kCaptureTarget, fmt::format("Audio capture finalized ({})", label),
            {{"total_samples", written}, {"callback_samples", counter->load()}, {"path", output_path.string()}});
  return written;
}

// ---------------------------------------------------------------------------------------
// Dual capture.

namespace {

struct Side {
  const char* label = "";  // "loopback" / "microphone"
  pa::Device device;
  pa::StreamConfig config;
  std::shared_ptr<SharedStreamState> state = std::make_shared<SharedStreamState>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<pa::InputStream> stream;
  std::optional<SincResampler> rs;
  std::vector<double> mono;
  std::vector<double> queue;
  std::vector<float> taken;
  bool failed = false;
  bool active = false;
  std::uint64_t last_count = 0;
  Delivery delivery;

  double ratio() const { return rs ? rs->ratio() : 1.0; }
};

std::expected<std::unique_ptr<pa::InputStream>, std::string> build(pa::AudioBackend& backend, Side& s,
                                                                   std::string error_format, bool count) {
  auto state = s.state;
  auto counter = count ? s.counter : nullptr;
  return backend.build_input_stream(
      s.device, s.config, [state, counter](std::span<const float> b) { on_input_data(*state, counter.get(), b); },
      [state, error_format](std::string_view e) { on_stream_error(*state, error_format, e); });
}

// Merges the communications loopback into the console loopback's queue.
void merge_comms(std::vector<double>& lb_queue, std::vector<double>& comms_queue) {
  if (comms_queue.empty()) return;
  const std::size_t k = std::min(lb_queue.size(), comms_queue.size());
  for (std::size_t i = 0; i < k; ++i) lb_queue[i] = std::clamp(lb_queue[i] + comms_queue[i], -1.0, 1.0);
  lb_queue.insert(lb_queue.end(), comms_queue.begin() + static_cast<std::ptrdiff_t>(k), comms_queue.end());
  comms_queue.clear();
}

// One dual recording on the capture thread: its two sides and the optional second
// loopback, the files, and the steps from the choice of devices to the finished files.
class DualCapture {
 public:
  DualCapture(const CaptureEnv& env, const std::filesystem::path& output_path, const std::atomic<bool>& running,
              RingProducer ring, std::optional<DualWavWriter> resume)
      : env_(env),
        backend_(*env.backend),
        output_path_(output_path),
        running_(running),
        ring_(std::move(ring)),
        resumed_(resume.has_value()),
        writer_(std::move(resume)) {
    lb_.label = "loopback";
    mic_.label = "microphone";
    comms_.label = "comms";
  }

  CaptureOutcome run() {
    if (auto ended = choose_devices()) return std::move(*ended);
    if (auto ended = open()) return std::move(*ended);
    open_comms();
    last_diag_ = env_.clock();
    while (running_.load(std::memory_order_relaxed)) {
      if (auto ended = pass()) return std::move(*ended);
    }
    catch_up_at_stop();
    return finish();
  }

 private:
  using Ended = std::optional<CaptureOutcome>;

  // An error ends the recording with the files closed (the handed-over ones too, before
  // this path created any); the count is what the main file holds.
  std::unexpected<CaptureFailure> abort_capture(AudioError e) {
    const std::uint64_t kept = writer_ ? writer_->close() : 0;
    writer_.reset();
    return std::unexpected(fail(std::move(e), kept));
  }

  // The default devices, or a single-source recording when one of them is missing (only
  // for new files: handed-over files keep the missing side silent), and the
  // communications endpoint when it is another output device.
  Ended choose_devices() {
    log::info(kCaptureTarget, "Dual capture: using audio host", {{"host", backend_.host_name()}});
    out_dev_ = backend_.default_output_device();
    in_dev_ = backend_.default_input_device();
    if (!out_dev_ && !in_dev_) {
      log::error(kCaptureTarget, "No audio devices found");
      return abort_capture(no_device_error(backend_));
    }
    if (!resumed_) {
      if (!in_dev_) {
        log::warn(kCaptureTarget, "No microphone found — falling back to loopback only");
        return run_capture_thread(env_, output_path_, running_, ring_, records::CaptureSource::Loopback);
      }
      if (!out_dev_) {
        log::warn(kCaptureTarget, "No output device found — falling back to microphone only");
        return run_capture_thread(env_, output_path_, running_, ring_, records::CaptureSource::Microphone);
      }
      log::info(kCaptureTarget, "Both loopback and microphone devices available — dual capture mode");
    } else {
      // The files already hold the first part of the recording: a missing side stays
      // silent instead of starting a new single-source file.
      if (!in_dev_) {
        log::warn(kCaptureTarget, "No microphone found — falling back to loopback only");
        mic_.failed = true;
      } else if (!out_dev_) {
        log::warn(kCaptureTarget, "No output device found — falling back to microphone only");
        lb_.failed = true;
      } else {
        log::info(kCaptureTarget, "Both loopback and microphone devices available — dual capture mode");
      }
    }
    log::info(kCaptureTarget, "Dual capture devices",
              {{"loopback", out_dev_ ? out_dev_->name : std::string()}, {"mic", in_dev_ ? in_dev_->name : std::string()}});

    if (out_dev_) {
      if (auto name = backend_.communications_endpoint_name(); name && *name != out_dev_->name) {
        for (auto& d : backend_.output_devices()) {
          if (d.name == *name) {
            comms_dev_ = d;
            log::info(kCaptureTarget,
                      "Communications render endpoint differs from console default — adding second loopback source",
                      {{"comms", *name}});
            break;
          }
        }
      }
    }
    return std::nullopt;
  }

  // The sides' formats, the files, the resamplers and the two streams, started together.
  Ended open() {
    if (out_dev_) {
      lb_.device = *out_dev_;
      auto c = backend_.default_config(lb_.device);
      if (!c) {
        log::error(kCaptureTarget, fmt::format("Failed to get loopback config: {}", c.error()));
        return abort_capture(AudioError::no_output_device());
      }
      lb_.config = *c;
    }
    if (in_dev_) {
      mic_.device = *in_dev_;
      auto c = backend_.default_config(mic_.device);
      if (!c) {
        log::error(kCaptureTarget, fmt::format("Failed to get microphone config: {}", c.error()));
        return abort_capture(AudioError::no_output_device());
      }
      mic_.config = *c;
    }
    for (Side* s : {&lb_, &mic_}) {
      if (!s->failed && (s->config.channels == 0 || s->config.sample_rate == 0)) {
        log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb_ ? "Failed to get loopback config: {}"
                                                                      : "Failed to get microphone config: {}"),
                                               "device reports zero channels or rate"));
        return abort_capture(AudioError::no_output_device());
      }
    }
    log::info(kCaptureTarget, "Dual capture device configs",
              {{"lb_channels", lb_.config.channels},
               {"lb_sample_rate", lb_.config.sample_rate},
               {"lb_format", lb_.config.sample_format},
               {"mic_channels", mic_.config.channels},
               {"mic_sample_rate", mic_.config.sample_rate},
               {"mic_format", mic_.config.sample_format}});

    if (!writer_) {
      auto w = DualWavWriter::create(output_path_, ring_);
      if (!w) return std::unexpected(fail(w.error()));
      writer_.emplace(std::move(*w));
      log::info(kCaptureTarget, "WAV file created (dual capture)", {{"output_path", output_path_.string()}});
    }

    for (Side* s : {&lb_, &mic_}) {
      if (s->failed) continue;
      auto rs = SincResampler::create(static_cast<double>(kRecordingRate) / s->config.sample_rate);
      if (!rs) {
        log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb_ ? "Failed to create loopback resampler: {}"
                                                                      : "Failed to create microphone resampler: {}"),
                                               rs.error()));
        return abort_capture(audio_io_error(rs.error()));
      }
      s->rs.emplace(std::move(*rs));
      s->state->samples.reserve(static_cast<std::size_t>(s->config.channels) * s->config.sample_rate);
      s->mono.reserve(2048);
    }
    for (Side* s : {&lb_, &mic_}) {
      if (s->failed) continue;
      auto st = build(backend_, *s, s == &lb_ ? "Loopback stream error: {}" : "Microphone stream error: {}", true);
      if (!st) {
        log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb_ ? "Failed to build loopback stream: {}"
                                                                      : "Failed to build microphone stream: {}"),
                                               st.error()));
        return abort_capture(AudioError::no_output_device());
      }
      s->stream = std::move(*st);
    }
    // Both sides are started together: the side started second would otherwise miss what
    // was said while the first one's start was still being answered.
    std::vector<Side*> sides;
    std::vector<pa::InputStream*> streams;
    for (Side* s : {&lb_, &mic_}) {
      if (s->failed) continue;
      sides.push_back(s);
      streams.push_back(s->stream.get());
    }
    auto started = backend_.start_streams(streams);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (i < started.size() && started[i]) continue;
      const std::string why = i < started.size() ? started[i].error() : std::string("not started");
      log::error(kCaptureTarget, fmt::format(fmt::runtime(sides[i] == &lb_ ? "Failed to start loopback stream: {}"
                                                                           : "Failed to start microphone stream: {}"),
                                             why));
      return abort_capture(AudioError::device_disconnected());
    }
    log::info(kCaptureTarget, "Dual capture streams playing — waiting for data...");
    streams_started_at_ = env_.clock();
    return std::nullopt;
  }

  // The second loopback of the communications endpoint; without it the recording goes on
  // with the console loopback alone.
  void open_comms() {
    if (!comms_dev_) return;
    comms_.device = *comms_dev_;
    auto c = backend_.default_config(comms_.device);
    if (!c) return;
    comms_.config = *c;
    log::info(kCaptureTarget, "Communications loopback device config",
              {{"comms_channels", comms_.config.channels},
               {"comms_sample_rate", comms_.config.sample_rate},
               {"comms_format", comms_.config.sample_format}});
    auto rs = comms_.config.sample_rate
                  ? SincResampler::create(static_cast<double>(kRecordingRate) / comms_.config.sample_rate)
                  : std::expected<SincResampler, std::string>(std::unexpected("zero sample rate"));
    if (!rs) {
      log::warn(kCaptureTarget, fmt::format("Failed to create comms resampler: {} — single loopback", rs.error()));
      return;
    }
    comms_.rs.emplace(std::move(*rs));
    auto st = build(backend_, comms_, "Comms loopback stream error: {}", false);
    if (!st) {
      log::warn(kCaptureTarget, fmt::format("Failed to build comms loopback stream: {} — single loopback", st.error()));
    } else if (auto r = (*st)->start(); !r) {
      log::warn(kCaptureTarget, fmt::format("Failed to start comms loopback stream: {} — single loopback", r.error()));
    } else {
      comms_.stream = std::move(*st);
      comms_.active = true;
      log::info(kCaptureTarget, "Communications-endpoint loopback active (second source)");
    }
    if (!comms_.active) comms_.rs.reset();
  }

  // How long after the start a side's first audio came (a slow server delivers nothing at
  // first: that time is missing from the recording, not lost at its stop).
  std::int64_t first_ms(const Side& s) const {
    return s.delivery.first_at ? whole_ms(*s.delivery.first_at - streams_started_at_) : -1;
  }

  // Takes one side's delivered samples into its mono accumulator; an error text when the
  // stream failed.
  std::optional<std::string> drain(Side& s) {
    {
      std::lock_guard lk(s.state->mu);
      if (s.state->has_error) return s.state->error_text.value_or("");
      s.taken.clear();
      s.taken.swap(s.state->samples);
    }
    if (!s.taken.empty()) got_new_ = true;
    const std::size_t ch = s.config.channels;
    if (ch != 0) s.delivery.took(env_.clock(), s.taken.size() / ch);
    if (&s == &comms_) {
      if (ch == 0 || lb_.failed) return std::nullopt;
      downmix_append(s.taken, ch, s.mono);
      return std::nullopt;
    }
    const std::size_t trailing = downmix_append(s.taken, ch, s.mono);
    if (trailing != 0) {
      log::warn(kCaptureTarget,
                fmt::format("Incomplete audio frame from {} — dropping {} trailing samples", s.label, trailing),
                {{"trailing_samples", trailing}, {"channels", ch}});
    }
    return std::nullopt;
  }

  // Every five seconds: what the callbacks delivered, and a warning for a silent side.
  void diagnose(CaptureEnv::Clock::time_point now) {
    if (whole_seconds(now - last_diag_) < 5) return;
    const auto lb_total = lb_.counter->load(), mic_total = mic_.counter->load();
    log::info(kCaptureTarget, "Dual capture diagnostic",
              {{"written_samples", writer_->samples_written()},
               {"lb_callback_total", lb_total},
               {"lb_callback_delta", lb_total - lb_.last_count},
               {"mic_callback_total", mic_total},
               {"mic_callback_delta", mic_total - mic_.last_count},
               {"lb_resampled", lb_.queue.size()},
               {"mic_resampled", mic_.queue.size()},
               {"lb_failed", lb_.failed},
               {"mic_failed", mic_.failed}});
    if (!lb_.failed && lb_total == lb_.last_count) {
      log::warn(kCaptureTarget, "No loopback audio data received in last 5s. Ensure audio is playing on the system.");
    }
    if (!mic_.failed && mic_total == mic_.last_count) {
      log::warn(kCaptureTarget, "No microphone audio data received in last 5s. Check that a recording device is enabled.");
    }
    lb_.last_count = lb_total;
    mic_.last_count = mic_total;
    last_diag_ = now;
  }

  // Takes what each side delivered; a failed side leaves the other one recording alone,
  // both failed end the recording.
  Ended take_deliveries() {
    if (!lb_.failed) {
      if (auto err = drain(lb_)) {
        if (mic_.failed) {
          log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
          return abort_capture(AudioError::device_disconnected());
        }
        log::warn(kCaptureTarget, "Loopback stream error — degrading to mic-only capture", {{"error", *err}});
        lb_.failed = true;
      }
    }
    if (!mic_.failed) {
      if (auto err = drain(mic_)) {
        if (lb_.failed) {
          log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
          return abort_capture(AudioError::device_disconnected());
        }
        log::warn(kCaptureTarget, "Microphone stream error — degrading to loopback-only capture", {{"error", *err}});
        mic_.failed = true;
      }
    }
    if (comms_.active && !comms_.failed) {
      if (auto err = drain(comms_)) {
        log::warn(kCaptureTarget, "Comms loopback stream error — dropping second loopback source", {{"error", *err}});
        comms_.failed = true;
      }
    }
    return std::nullopt;
  }

  Ended resample() {
    if (lb_.rs) {
      if (auto r = resample_chunks(*lb_.rs, lb_.mono, lb_.queue); !r) {
        log::error(kCaptureTarget, fmt::format("Loopback resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (mic_.rs) {
      if (auto r = resample_chunks(*mic_.rs, mic_.mono, mic_.queue); !r) {
        log::error(kCaptureTarget, fmt::format("Microphone resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (comms_.rs) (void)resample_chunks(*comms_.rs, comms_.mono, comms_.queue);
    merge_comms(lb_.queue, comms_.queue);
    return std::nullopt;
  }

  // Writes what can be written: one side alone at full scale when the other failed, else
  // the pairs, and the excess of a side that ran too far ahead; waits when nothing came.
  Ended write_queued() {
    if (lb_.failed) {
      if (mic_.queue.empty()) {
        env_.nap(kIdleSleep);
      } else {
        for (double x : mic_.queue) {
          if (auto r = writer_->write_mic_sample(x); !r) return abort_capture(r.error());
        }
        mic_.queue.clear();
      }
      return std::nullopt;
    }
    if (mic_.failed) {
      if (lb_.queue.empty()) {
        env_.nap(kIdleSleep);
      } else {
        for (double x : lb_.queue) {
          if (auto r = writer_->write_loopback_sample(x); !r) return abort_capture(r.error());
        }
        lb_.queue.clear();
      }
      return std::nullopt;
    }
    const std::size_t n = std::min(lb_.queue.size(), mic_.queue.size());
    if (n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = writer_->mix_and_write_sample(lb_.queue[i], mic_.queue[i]); !r) {
          return abort_capture(r.error());
        }
      }
      lb_.queue.erase(lb_.queue.begin(), lb_.queue.begin() + static_cast<std::ptrdiff_t>(n));
      mic_.queue.erase(mic_.queue.begin(), mic_.queue.begin() + static_cast<std::ptrdiff_t>(n));
    } else if ((lb_.queue.empty() && mic_.queue.empty()) || !got_new_) {
      // Nothing to pair and nothing new arrived: wait for the streams instead of spinning
      // while one side is ahead of the other.
      env_.nap(kIdleSleep);
    }
    if (lb_.queue.size() > kExcessLimit) {
      log::warn(kCaptureTarget, "Flushing excess unmixed loopback samples (mic is behind)",
                {{"source", "loopback"}, {"excess", lb_.queue.size()}});
      if (auto r = writer_->write_loopback(lb_.queue); !r) return abort_capture(r.error());
      lb_.queue.clear();
    }
    if (mic_.queue.size() > kExcessLimit) {
      log::warn(kCaptureTarget, "Flushing excess unmixed mic samples (loopback is behind)",
                {{"source", "mic"}, {"excess", mic_.queue.size()}});
      if (auto r = writer_->write_mic(mic_.queue); !r) return abort_capture(r.error());
      mic_.queue.clear();
    }
    return std::nullopt;
  }

  // One pass of the recording loop.
  Ended pass() {
    got_new_ = false;
    diagnose(env_.clock());
    if (auto ended = take_deliveries()) return ended;
    if (auto ended = resample()) return ended;
    return write_queued();
  }

  // The stop: each stream delivers what it still holds of the audio up to now (its
  // latency), for half a second at most; a side that falls silent meanwhile is not waited for.
  void catch_up_at_stop() {
    const auto stop_at = env_.clock();
    const auto deadline = stop_at + kStopCatchUp;
    auto owed = [&](const Side& s) { return s.failed ? 0 : s.delivery.owed(stop_at, s.config.sample_rate); };
    auto take_all = [&] {
      for (Side* s : {&lb_, &mic_, &comms_}) {
        if (s->failed || (s == &comms_ && !comms_.active)) continue;
        if (auto err = drain(*s)) {
          log::warn(kCaptureTarget, fmt::format("{} stream error at the stop — keeping what it delivered", s->label),
                    {{"error", *err}});
          s->failed = true;
        }
      }
    };
    take_all();
    while ((owed(lb_) > 0 || owed(mic_) > 0) && env_.clock() < deadline) {
      env_.nap(kIdleSleep);
      take_all();
    }
    log::debug(kCaptureTarget, "Capture stop: streams caught up",
               {{"waited_ms", whole_ms(env_.clock() - stop_at)},
                {"lb_owed_ms", owed(lb_) * 1000 / std::max<std::uint32_t>(1, lb_.config.sample_rate)},
                {"mic_owed_ms", owed(mic_) * 1000 / std::max<std::uint32_t>(1, mic_.config.sample_rate)},
                {"lb_first_audio_ms", first_ms(lb_)},
                {"mic_first_audio_ms", first_ms(mic_)}});
  }

  // Draining: everything taken is resampled, the sides are paired as far as they go, and
  // what one side delivered beyond the other is kept with silence on the other side; then
  // the streams close and the files are finished.
  CaptureOutcome finish() {
    for (Side* s : {&lb_, &mic_, &comms_}) {
      if (!s->rs) continue;
      if (auto r = resample_chunks(*s->rs, s->mono, s->queue); !r) {
        log::warn(kCaptureTarget, fmt::format("Failed to flush final {} resampler buffer", s->label));
        s->mono.clear();
        continue;
      }
      // Also with nothing left over: the filter still holds back its delay.
      if (auto r = resample_tail(*s->rs, s->mono, s->queue); !r) {
        log::warn(kCaptureTarget, fmt::format("Failed to flush final {} resampler buffer", s->label));
      }
    }
    merge_comms(lb_.queue, comms_.queue);
    const std::size_t n = std::min(lb_.queue.size(), mic_.queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = writer_->mix_and_write_sample(lb_.queue[i], mic_.queue[i]); !r) return abort_capture(r.error());
    }
    if (auto r = writer_->write_loopback(std::span<const double>(lb_.queue).subspan(n)); !r)
      return abort_capture(r.error());
    if (auto r = writer_->write_mic(std::span<const double>(mic_.queue).subspan(n)); !r)
      return abort_capture(r.error());
    lb_.queue.clear();
    mic_.queue.clear();

    lb_.stream.reset();
    mic_.stream.reset();
    comms_.stream.reset();
    auto fin = std::move(*writer_).finalize();
    const std::uint64_t on_disk = writer_->samples_on_disk();
    writer_.reset();
    if (!fin) return std::unexpected(fail(fin.error(), on_disk));
    log::info(kCaptureTarget, "Dual capture finalized", {{"total_samples", *fin}, {"path", output_path_.string()}});
    return *fin;
  }

  const CaptureEnv& env_;
  pa::AudioBackend& backend_;
  const std::filesystem::path& output_path_;
  const std::atomic<bool>& running_;
  RingProducer ring_;
  const bool resumed_;
  std::optional<DualWavWriter> writer_;
  std::optional<pa::Device> out_dev_, in_dev_, comms_dev_;
  Side lb_, mic_, comms_;
  CaptureEnv::Clock::time_point streams_started_at_{};
  CaptureEnv::Clock::time_point last_diag_{};
  // Whether this pass took anything new from a stream.
  bool got_new_ = false;
};

}  // namespace

CaptureOutcome run_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                       const std::atomic<bool>& running, RingProducer ring,
                                       std::optional<DualWavWriter> resume) {
  return DualCapture(env, output_path, running, std::move(ring), std::move(resume)).run();
}

}  // namespace tw::audio
