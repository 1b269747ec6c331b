// The dual capture thread: microphone and output loopback (and a second loopback of the
// communications endpoint), each downmixed and resampled to the recording rate, paired
// into the mixed main file and written to the per-source files.
#include "audio/capture.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/capture_shared.hpp"
#include "audio/resampler.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

namespace detail {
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
  // Where this side's first sample belongs in the files, once it has delivered: samples of
  // the other side to write alone before the pairing starts (this side began later), or
  // samples of its own to leave out (they belong where the files are already written).
  bool placed = false;
  std::size_t lead = 0;
  std::size_t skip = 0;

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
  std::unexpected<CaptureFailure> abort_capture(AudioError e) { return close_and_fail(writer_, std::move(e)); }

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

  // A side's device and its format; a format that cannot be read ends the recording.
  Ended configure(Side& s, const pa::Device& device, const char* failure_format) {
    s.device = device;
    auto c = backend_.default_config(s.device);
    if (!c) {
      log::error(kCaptureTarget, fmt::format(fmt::runtime(failure_format), c.error()));
      return abort_capture(AudioError::no_output_device());
    }
    s.config = *c;
    return std::nullopt;
  }

  // The sides' formats, the files, the resamplers and the two streams, started together.
  Ended open() {
    if (out_dev_) {
      if (auto ended = configure(lb_, *out_dev_, "Failed to get loopback config: {}")) return ended;
    }
    if (in_dev_) {
      if (auto ended = configure(mic_, *in_dev_, "Failed to get microphone config: {}")) return ended;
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
    if (!s.placed && s.delivery.first_at && &s != &comms_) place(s);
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

  // The moment the first sample of a side was heard: its first delivery ended then.
  CaptureEnv::Clock::time_point first_heard(const Side& s) const {
    const auto span = std::chrono::duration<double>(static_cast<double>(s.delivery.first_frames) /
                                                     std::max<std::uint32_t>(1, s.config.sample_rate));
    return *s.delivery.first_at - std::chrono::duration_cast<CaptureEnv::Clock::duration>(span);
  }

  // Puts a side's first sample where its time falls in the files. The sides are paired
  // sample by sample: a side that begins later than the other (a loopback whose sink was
  // idle or suspended delivers nothing at first) would otherwise be paired with the
  // other side's earlier audio for the rest of the recording.
  void place(Side& s) {
    s.placed = true;
    env_.audio_flows();
    const auto heard = first_heard(s);
    if (!timeline_start_) {
      timeline_start_ = heard;
      return;
    }
    Side& other = &s == &lb_ ? mic_ : lb_;
    const double secs = std::chrono::duration<double>(heard - *timeline_start_).count();
    const auto at = static_cast<std::int64_t>(std::llround(secs * kRecordingRate));
    const auto next = static_cast<std::int64_t>(writer_->samples_written());
    if (at < 0 && next == 0 && other.lead == 0) {
      // Heard before the side that delivered first, and nothing is written yet: the files
      // begin with this side.
      other.lead = static_cast<std::size_t>(-at);
      timeline_start_ = heard;
    } else if (at >= next) {
      s.lead = static_cast<std::size_t>(at - next);
    } else {
      s.skip = static_cast<std::size_t>(next - at);
    }
    log::info(kCaptureTarget, fmt::format("Dual capture: {} began after the other side", s.label),
              {{"late_ms", whole_ms(heard - *timeline_start_)}, {"lead", s.lead}, {"skip", s.skip}});
  }

  // The other side's audio from before a late side's first sample is written alone, and
  // what a late side delivered for time already written is left out; true while a lead
  // still waits for the other side's audio.
  std::expected<bool, AudioError> settle_leads() {
    for (Side* s : {&lb_, &mic_}) {
      Side& other = s == &lb_ ? mic_ : lb_;
      if (s->skip > 0) {
        const std::size_t n = std::min(s->skip, s->queue.size());
        s->queue.erase(s->queue.begin(), s->queue.begin() + static_cast<std::ptrdiff_t>(n));
        s->skip -= n;
      }
      if (s->lead == 0) continue;
      const std::size_t n = std::min(s->lead, other.queue.size());
      const std::span<const double> alone(other.queue.data(), n);
      auto r = &other == &lb_ ? writer_->write_loopback(alone) : writer_->write_mic(alone);
      if (!r) return std::unexpected(r.error());
      other.queue.erase(other.queue.begin(), other.queue.begin() + static_cast<std::ptrdiff_t>(n));
      s->lead -= n;
    }
    return lb_.lead > 0 || mic_.lead > 0;
  }

  // Takes what one side delivered; its failure leaves `other` recording alone (told with
  // `degraded`), or ends the recording when that one has failed too.
  Ended take_side(Side& s, const Side& other, std::string_view degraded) {
    if (s.failed) return std::nullopt;
    auto err = drain(s);
    if (!err) return std::nullopt;
    if (other.failed) {
      log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
      return abort_capture(AudioError::device_disconnected());
    }
    log::warn(kCaptureTarget, degraded, {{"error", *err}});
    s.failed = true;
    return std::nullopt;
  }

  // Takes what each side delivered; a failed side leaves the other one recording alone,
  // both failed end the recording.
  Ended take_deliveries() {
    if (auto ended = take_side(lb_, mic_, "Loopback stream error — degrading to mic-only capture")) return ended;
    if (auto ended = take_side(mic_, lb_, "Microphone stream error — degrading to loopback-only capture")) return ended;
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
    if (lb_.failed) return write_alone(mic_, [&](double x) { return writer_->write_mic_sample(x); });
    if (mic_.failed) return write_alone(lb_, [&](double x) { return writer_->write_loopback_sample(x); });
    auto waiting = settle_leads();
    if (!waiting) return abort_capture(waiting.error());
    const std::size_t n = *waiting ? 0 : std::min(lb_.queue.size(), mic_.queue.size());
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
    if (auto ended = flush_excess(lb_, "Flushing excess unmixed loopback samples (mic is behind)", "loopback",
                                  [&](std::span<const double> q) { return writer_->write_loopback(q); }))
      return ended;
    return flush_excess(mic_, "Flushing excess unmixed mic samples (loopback is behind)", "mic",
                        [&](std::span<const double> q) { return writer_->write_mic(q); });
  }

  // One side alone at full scale, the other having failed; waits when it has nothing queued.
  template <typename WriteSample>
  Ended write_alone(Side& s, WriteSample write_sample) {
    if (s.queue.empty()) {
      env_.nap(kIdleSleep);
      return std::nullopt;
    }
    for (double x : s.queue) {
      if (auto r = write_sample(x); !r) return abort_capture(r.error());
    }
    s.queue.clear();
    return std::nullopt;
  }

  // The queue of a side that ran too far ahead of the other is written unmixed.
  template <typename WriteQueue>
  Ended flush_excess(Side& s, std::string_view message, const char* source, WriteQueue write_queue) {
    if (s.queue.size() <= kExcessLimit) return std::nullopt;
    log::warn(kCaptureTarget, message, {{"source", source}, {"excess", s.queue.size()}});
    if (auto r = write_queue(s.queue); !r) return abort_capture(r.error());
    s.queue.clear();
    // Written alone, it is where it belongs: the other side's audio it waited for never came.
    s.lead = 0;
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
    if (!lb_.failed && !mic_.failed) {
      if (auto settled = settle_leads(); !settled) return abort_capture(settled.error());
    }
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
  // When the first sample of the files was heard.
  std::optional<CaptureEnv::Clock::time_point> timeline_start_;
  CaptureEnv::Clock::time_point last_diag_{};
  // Whether this pass took anything new from a stream.
  bool got_new_ = false;
};

}  // namespace
}  // namespace detail

CaptureOutcome run_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                       const std::atomic<bool>& running, RingProducer ring,
                                       std::optional<DualWavWriter> resume) {
  return detail::DualCapture(env, output_path, running, std::move(ring), std::move(resume)).run();
}

}  // namespace tw::audio
