// Single-endpoint and dual capture threads: poll the streams' shared states, downmix,
// resample to 16 kHz in 1024-frame chunks, convert and write.
#include "audio/capture.hpp"

#include "audio/conversion.hpp"
#include "audio/resampler.hpp"
#include "audio/wav_writer.hpp"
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
  if (!device) return std::unexpected(fail(AudioError::no_output_device()));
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

  auto created = WavWriter::create(output_path);
  if (!created) return std::unexpected(fail(audio_io_error(created.error())));
  std::optional<WavWriter> writer(std::move(*created));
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

}  // namespace

CaptureOutcome run_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                       const std::atomic<bool>& running, RingProducer ring,
                                       std::optional<DualWavWriter> resume) {
  auto& backend = *env.backend;
  // The handed-over files close with what they hold when this path cannot go on.
  const auto resumed_count = [&] { return resume ? resume->close() : std::uint64_t{0}; };
  log::info(kCaptureTarget, "Dual capture: using audio host", {{"host", backend.host_name()}});
  auto out_dev = backend.default_output_device();
  auto in_dev = backend.default_input_device();
  Side lb, mic;
  lb.label = "loopback";
  mic.label = "microphone";

  if (!out_dev && !in_dev) {
    log::error(kCaptureTarget, "No audio devices found");
    return std::unexpected(fail(AudioError::no_output_device(), resumed_count()));
  }
  if (!resume) {
    if (!in_dev) {
      log::warn(kCaptureTarget, "No microphone found — falling back to loopback only");
      return run_capture_thread(env, output_path, running, ring, records::CaptureSource::Loopback);
    }
    if (!out_dev) {
      log::warn(kCaptureTarget, "No output device found — falling back to microphone only");
      return run_capture_thread(env, output_path, running, ring, records::CaptureSource::Microphone);
    }
    log::info(kCaptureTarget, "Both loopback and microphone devices available — dual capture mode");
  } else {
    // The files already hold the first part of the recording: a missing side stays
    // silent instead of starting a new single-source file.
    if (!in_dev) {
      log::warn(kCaptureTarget, "No microphone found — falling back to loopback only");
      mic.failed = true;
    } else if (!out_dev) {
      log::warn(kCaptureTarget, "No output device found — falling back to microphone only");
      lb.failed = true;
    } else {
      log::info(kCaptureTarget, "Both loopback and microphone devices available — dual capture mode");
    }
  }
  log::info(kCaptureTarget, "Dual capture devices",
            {{"loopback", out_dev ? out_dev->name : std::string()}, {"mic", in_dev ? in_dev->name : std::string()}});

  // The communications endpoint, when it is another output device.
  std::optional<pa::Device> comms_dev;
  if (out_dev) {
    if (auto name = backend.communications_endpoint_name(); name && *name != out_dev->name) {
      for (auto& d : backend.output_devices()) {
        if (d.name == *name) {
          comms_dev = d;
          log::info(kCaptureTarget, "Communications render endpoint differs from console default — adding second loopback source",
                    {{"comms", *name}});
          break;
        }
      }
    }
  }

  if (out_dev) {
    lb.device = *out_dev;
    auto c = backend.default_config(lb.device);
    if (!c) {
      log::error(kCaptureTarget, fmt::format("Failed to get loopback config: {}", c.error()));
      return std::unexpected(fail(AudioError::no_output_device(), resumed_count()));
    }
    lb.config = *c;
  }
  if (in_dev) {
    mic.device = *in_dev;
    auto c = backend.default_config(mic.device);
    if (!c) {
      log::error(kCaptureTarget, fmt::format("Failed to get microphone config: {}", c.error()));
      return std::unexpected(fail(AudioError::no_output_device(), resumed_count()));
    }
    mic.config = *c;
  }
  for (Side* s : {&lb, &mic}) {
    if (!s->failed && (s->config.channels == 0 || s->config.sample_rate == 0)) {
      log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb ? "Failed to get loopback config: {}" : "Failed to get microphone config: {}"),
                                      "device reports zero channels or rate"));
      return std::unexpected(fail(AudioError::no_output_device(), resumed_count()));
    }
  }
  log::info(kCaptureTarget, "Dual capture device configs",
            {{"lb_channels", lb.config.channels},
             {"lb_sample_rate", lb.config.sample_rate},
             {"lb_format", lb.config.sample_format},
             {"mic_channels", mic.config.channels},
             {"mic_sample_rate", mic.config.sample_rate},
             {"mic_format", mic.config.sample_format}});

  std::optional<DualWavWriter> writer = std::move(resume);
  if (!writer) {
    auto w = DualWavWriter::create(output_path, ring);
    if (!w) return std::unexpected(fail(w.error()));
    writer.emplace(std::move(*w));
    log::info(kCaptureTarget, "WAV file created (dual capture)", {{"output_path", output_path.string()}});
  }
  const auto written = [&] { return writer->samples_written(); };
  // An error ends the recording with the files closed; the count is what the main file holds.
  auto abort_capture = [&](AudioError e) {
    const std::uint64_t kept = writer->close();
    writer.reset();
    return std::unexpected(fail(std::move(e), kept));
  };

  for (Side* s : {&lb, &mic}) {
    if (s->failed) continue;
    auto rs = SincResampler::create(static_cast<double>(kRecordingRate) / s->config.sample_rate);
    if (!rs) {
      log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb ? "Failed to create loopback resampler: {}"
                                               : "Failed to create microphone resampler: {}"),
                                      rs.error()));
      return abort_capture(audio_io_error(rs.error()));
    }
    s->rs.emplace(std::move(*rs));
    s->state->samples.reserve(static_cast<std::size_t>(s->config.channels) * s->config.sample_rate);
    s->mono.reserve(2048);
  }
  for (Side* s : {&lb, &mic}) {
    if (s->failed) continue;
    auto st = build(backend, *s, s == &lb ? "Loopback stream error: {}" : "Microphone stream error: {}", true);
    if (!st) {
      log::error(kCaptureTarget, fmt::format(fmt::runtime(s == &lb ? "Failed to build loopback stream: {}" : "Failed to build microphone stream: {}"),
                                      st.error()));
      return abort_capture(AudioError::no_output_device());
    }
    s->stream = std::move(*st);
  }
  {
    // Both sides are started together: the side started second would otherwise miss what
    // was said while the first one's start was still being answered.
    std::vector<Side*> sides;
    std::vector<pa::InputStream*> streams;
    for (Side* s : {&lb, &mic}) {
      if (s->failed) continue;
      sides.push_back(s);
      streams.push_back(s->stream.get());
    }
    auto started = backend.start_streams(streams);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (i < started.size() && started[i]) continue;
      const std::string why = i < started.size() ? started[i].error() : std::string("not started");
      log::error(kCaptureTarget, fmt::format(fmt::runtime(sides[i] == &lb ? "Failed to start loopback stream: {}"
                                                                   : "Failed to start microphone stream: {}"),
                                      why));
      return abort_capture(AudioError::device_disconnected());
    }
  }
  log::info(kCaptureTarget, "Dual capture streams playing — waiting for data...");
  const auto streams_started_at = env.clock();
  // How long after the start a side's first audio came (a slow server delivers nothing at
  // first: that time is missing from the recording, not lost at its stop).
  auto first_ms = [&](const Side& s) -> std::int64_t {
    return s.delivery.first_at ? whole_ms(*s.delivery.first_at - streams_started_at) : -1;
  };

  Side comms;
  comms.label = "comms";
  if (comms_dev) {
    comms.device = *comms_dev;
    if (auto c = backend.default_config(comms.device)) {
      comms.config = *c;
      log::info(kCaptureTarget, "Communications loopback device config",
                {{"comms_channels", comms.config.channels},
                 {"comms_sample_rate", comms.config.sample_rate},
                 {"comms_format", comms.config.sample_format}});
      auto rs = comms.config.sample_rate ? SincResampler::create(static_cast<double>(kRecordingRate) / comms.config.sample_rate)
                                         : std::expected<SincResampler, std::string>(std::unexpected("zero sample rate"));
      if (!rs) {
        log::warn(kCaptureTarget, fmt::format("Failed to create comms resampler: {} — single loopback", rs.error()));
      } else {
        comms.rs.emplace(std::move(*rs));
        auto st = build(backend, comms, "Comms loopback stream error: {}", false);
        if (!st) {
          log::warn(kCaptureTarget, fmt::format("Failed to build comms loopback stream: {} — single loopback", st.error()));
        } else if (auto r = (*st)->start(); !r) {
          log::warn(kCaptureTarget, fmt::format("Failed to start comms loopback stream: {} — single loopback", r.error()));
        } else {
          comms.stream = std::move(*st);
          comms.active = true;
          log::info(kCaptureTarget, "Communications-endpoint loopback active (second source)");
        }
        if (!comms.active) comms.rs.reset();
      }
    }
  }

  auto last_diag = env.clock();
  bool got_new = false;
  // Takes one side's delivered samples into its mono accumulator; an error text when the
  // stream failed.
  auto drain = [&](Side& s) -> std::optional<std::string> {
    {
      std::lock_guard lk(s.state->mu);
      if (s.state->has_error) return s.state->error_text.value_or("");
      s.taken.clear();
      s.taken.swap(s.state->samples);
    }
    if (!s.taken.empty()) got_new = true;
    const std::size_t ch = s.config.channels;
    if (ch != 0) s.delivery.took(env.clock(), s.taken.size() / ch);
    if (&s == &comms) {
      if (ch == 0 || lb.failed) return std::nullopt;
      downmix_append(s.taken, ch, s.mono);
      return std::nullopt;
    }
    const std::size_t trailing = downmix_append(s.taken, ch, s.mono);
    if (trailing != 0) {
      log::warn(kCaptureTarget, fmt::format("Incomplete audio frame from {} — dropping {} trailing samples", s.label, trailing),
                {{"trailing_samples", trailing}, {"channels", ch}});
    }
    return std::nullopt;
  };

  while (running.load(std::memory_order_relaxed)) {
    got_new = false;
    const auto now = env.clock();
    if (whole_seconds(now - last_diag) >= 5) {
      const auto lb_total = lb.counter->load(), mic_total = mic.counter->load();
      log::info(kCaptureTarget, "Dual capture diagnostic",
                {{"written_samples", written()},
                 {"lb_callback_total", lb_total},
                 {"lb_callback_delta", lb_total - lb.last_count},
                 {"mic_callback_total", mic_total},
                 {"mic_callback_delta", mic_total - mic.last_count},
                 {"lb_resampled", lb.queue.size()},
                 {"mic_resampled", mic.queue.size()},
                 {"lb_failed", lb.failed},
                 {"mic_failed", mic.failed}});
      if (!lb.failed && lb_total == lb.last_count) {
        log::warn(kCaptureTarget, "No loopback audio data received in last 5s. Ensure audio is playing on the system.");
      }
      if (!mic.failed && mic_total == mic.last_count) {
        log::warn(kCaptureTarget, "No microphone audio data received in last 5s. Check that a recording device is enabled.");
      }
      lb.last_count = lb_total;
      mic.last_count = mic_total;
      last_diag = now;
    }

    if (!lb.failed) {
      if (auto err = drain(lb)) {
        if (mic.failed) {
          log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
          return abort_capture(AudioError::device_disconnected());
        }
        log::warn(kCaptureTarget, "Loopback stream error — degrading to mic-only capture", {{"error", *err}});
        lb.failed = true;
      }
    }
    if (!mic.failed) {
      if (auto err = drain(mic)) {
        if (lb.failed) {
          log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
          return abort_capture(AudioError::device_disconnected());
        }
        log::warn(kCaptureTarget, "Microphone stream error — degrading to loopback-only capture", {{"error", *err}});
        mic.failed = true;
      }
    }
    if (comms.active && !comms.failed) {
      if (auto err = drain(comms)) {
        log::warn(kCaptureTarget, "Comms loopback stream error — dropping second loopback source", {{"error", *err}});
        comms.failed = true;
      }
    }

    if (lb.rs) {
      if (auto r = resample_chunks(*lb.rs, lb.mono, lb.queue); !r) {
        log::error(kCaptureTarget, fmt::format("Loopback resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (mic.rs) {
      if (auto r = resample_chunks(*mic.rs, mic.mono, mic.queue); !r) {
        log::error(kCaptureTarget, fmt::format("Microphone resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (comms.rs) (void)resample_chunks(*comms.rs, comms.mono, comms.queue);
    merge_comms(lb.queue, comms.queue);

    if (lb.failed) {
      if (mic.queue.empty()) {
        env.nap(kIdleSleep);
      } else {
        for (double x : mic.queue) {
          if (auto r = writer->write_mic_sample(x); !r) return abort_capture(r.error());
        }
        mic.queue.clear();
      }
      continue;
    }
    if (mic.failed) {
      if (lb.queue.empty()) {
        env.nap(kIdleSleep);
      } else {
        for (double x : lb.queue) {
          if (auto r = writer->write_loopback_sample(x); !r) return abort_capture(r.error());
        }
        lb.queue.clear();
      }
      continue;
    }
    const std::size_t n = std::min(lb.queue.size(), mic.queue.size());
    if (n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = writer->mix_and_write_sample(lb.queue[i], mic.queue[i]); !r) {
          return abort_capture(r.error());
        }
      }
      lb.queue.erase(lb.queue.begin(), lb.queue.begin() + static_cast<std::ptrdiff_t>(n));
      mic.queue.erase(mic.queue.begin(), mic.queue.begin() + static_cast<std::ptrdiff_t>(n));
    } else if ((lb.queue.empty() && mic.queue.empty()) || !got_new) {
      // Nothing to pair and nothing new arrived: wait for the streams instead of spinning
      // while one side is ahead of the other.
      env.nap(kIdleSleep);
    }
    if (lb.queue.size() > kExcessLimit) {
      log::warn(kCaptureTarget, "Flushing excess unmixed loopback samples (mic is behind)",
                {{"source", "loopback"}, {"excess", lb.queue.size()}});
      if (auto r = writer->write_loopback(lb.queue); !r) return abort_capture(r.error());
      lb.queue.clear();
    }
    if (mic.queue.size() > kExcessLimit) {
      log::warn(kCaptureTarget, "Flushing excess unmixed mic samples (loopback is behind)",
                {{"source", "mic"}, {"excess", mic.queue.size()}});
      if (auto r = writer->write_mic(mic.queue); !r) return abort_capture(r.error());
      mic.queue.clear();
    }
  }

  // The stop: each stream delivers what it still holds of the audio up to now (its
  // latency), for half a second at most; a side that falls silent meanwhile is not waited for.
  const auto stop_at = env.clock();
  {
    const auto deadline = stop_at + kStopCatchUp;
    auto owed = [&](const Side& s) { return s.failed ? 0 : s.delivery.owed(stop_at, s.config.sample_rate); };
    auto take_all = [&] {
      for (Side* s : {&lb, &mic, &comms}) {
        if (s->failed || (s == &comms && !comms.active)) continue;
        if (auto err = drain(*s)) {
          log::warn(kCaptureTarget, fmt::format("{} stream error at the stop — keeping what it delivered", s->label),
                    {{"error", *err}});
          s->failed = true;
        }
      }
    };
    take_all();
    while ((owed(lb) > 0 || owed(mic) > 0) && env.clock() < deadline) {
      env.nap(kIdleSleep);
      take_all();
    }
    log::debug(kCaptureTarget, "Capture stop: streams caught up",
               {{"waited_ms", whole_ms(env.clock() - stop_at)},
                {"lb_owed_ms", owed(lb) * 1000 / std::max<std::uint32_t>(1, lb.config.sample_rate)},
                {"mic_owed_ms", owed(mic) * 1000 / std::max<std::uint32_t>(1, mic.config.sample_rate)},
                {"lb_first_audio_ms", first_ms(lb)},
                {"mic_first_audio_ms", first_ms(mic)}});
  }

  // Draining: everything taken is resampled, the sides are paired as far as they go, and
  // what one side delivered beyond the other is kept with silence on the other side.
  for (Side* s : {&lb, &mic, &comms}) {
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
  merge_comms(lb.queue, comms.queue);
  const std::size_t n = std::min(lb.queue.size(), mic.queue.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = writer->mix_and_write_sample(lb.queue[i], mic.queue[i]); !r) return abort_capture(r.error());
  }
  if (auto r = writer->write_loopback(std::span<const double>(lb.queue).subspan(n)); !r) return abort_capture(r.error());
  if (auto r = writer->write_mic(std::span<const double>(mic.queue).subspan(n)); !r) return abort_capture(r.error());
  lb.queue.clear();
  mic.queue.clear();

  lb.stream.reset();
  mic.stream.reset();
  comms.stream.reset();
  auto fin = std::move(*writer).finalize();
  const std::uint64_t on_disk = writer->samples_on_disk();
  writer.reset();
  if (!fin) return std::unexpected(fail(fin.error(), on_disk));
  log::info(kCaptureTarget, "Dual capture finalized", {{"total_samples", *fin}, {"path", output_path.string()}});
  return *fin;
}

}  // namespace tw::audio
