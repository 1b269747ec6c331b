// The dual capture thread: microphone and output loopback (and a second loopback of the
// communications endpoint), each downmixed and resampled to the recording rate, paired
// into the mixed main file and written to the per-source files.
#include "audio/capture.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/capture_shared.hpp"
#include "audio/detail/timeline.hpp"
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
  std::vector<double> queue;  // the communications loopback's resampled samples
  std::vector<float> taken;
  bool failed = false;
  bool active = false;
  std::uint64_t last_count = 0;
  int index = -1;  // its side of the timeline; -1 for the communications loopback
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
    lb_.index = Timeline::kLoopback;
    mic_.index = Timeline::kMic;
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
    out_.emplace(*writer_, kCaptureTarget);
    timeline_.emplace(SideTimeline(lb_.label, lb_.failed ? 0 : lb_.config.sample_rate),
                      SideTimeline(mic_.label, mic_.failed ? 0 : mic_.config.sample_rate));
    for (Side* s : {&lb_, &mic_})
      if (s->failed) timeline_->side(s->index).close();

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
    timeline_->begin(streams_started_at_);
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
    if (s.index < 0 || !timeline_->side(s.index).started()) return -1;
    return whole_ms(timeline_->side(s.index).first_heard() - streams_started_at_);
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
    if (ch != 0 && s.index >= 0) {
      SideTimeline& side = timeline_->side(s.index);
      const bool had_audio = side.started();
      timeline_->took(s.index, env_.clock(), s.taken.size() / ch);
      // From then on all that is heard goes into the files.
      if (!had_audio && side.started()) env_.audio_flows();
    }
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
               {"lb_resampled", timeline_->side(Timeline::kLoopback).incoming().size()},
               {"mic_resampled", timeline_->side(Timeline::kMic).incoming().size()},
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

  // Takes what one side delivered; its failure leaves `other` recording alone (told with
  // `degraded`), or ends the recording when that one has failed too.
  Ended take_side(Side& s, const Side& other, std::string_view degraded) {
    if (s.failed) return std::nullopt;
    auto err = drain(s);
    if (!err) return std::nullopt;
    s.failed = true;
    timeline_->side(s.index).close();
    if (other.failed) {
      log::error(kCaptureTarget, "Both streams failed — stopping dual capture", {{"error", *err}});
      // What both sides delivered before goes into the files first.
      (void)timeline_->write(*out_, true);
      return abort_capture(AudioError::device_disconnected());
    }
    log::warn(kCaptureTarget, degraded, {{"error", *err}});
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

  std::vector<double>& resampled(Side& s) { return s.index < 0 ? s.queue : timeline_->side(s.index).incoming(); }

  Ended resample() {
    if (lb_.rs) {
      if (auto r = resample_chunks(*lb_.rs, lb_.mono, resampled(lb_)); !r) {
        log::error(kCaptureTarget, fmt::format("Loopback resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (mic_.rs) {
      if (auto r = resample_chunks(*mic_.rs, mic_.mono, resampled(mic_)); !r) {
        log::error(kCaptureTarget, fmt::format("Microphone resampler error: {}", r.error()));
        return abort_capture(audio_io_error(r.error()));
      }
    }
    if (comms_.rs) (void)resample_chunks(*comms_.rs, comms_.mono, comms_.queue);
    merge_comms(resampled(lb_), comms_.queue);
    return std::nullopt;
  }

  // Writes each side's samples at their times, as far as both sides' places are known;
  // waits for the streams when nothing new came.
  Ended write_queued() {
    if (auto r = timeline_->write(*out_); !r) return abort_capture(r.error());
    if (!got_new_) env_.nap(kIdleSleep);
    return std::nullopt;
  }

  // One pass of the recording loop.
  Ended pass() {
    got_new_ = false;
    const auto now = env_.clock();
    timeline_->observe(now);
    diagnose(now);
    if (auto ended = take_deliveries()) return ended;
    if (auto ended = resample()) return ended;
    return write_queued();
  }

  // The stop: each stream delivers what it still holds of the audio up to now (its
  // latency), for half a second at most; a side that falls silent meanwhile is not waited for.
  void catch_up_at_stop() {
    const auto stop_at = env_.clock();
    const auto deadline = stop_at + kStopCatchUp;
    auto owed = [&](const Side& s) -> std::int64_t {
      if (s.failed) return 0;
      return owed_ms(timeline_->side(s.index), stop_at);
    };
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

  // Draining: everything taken is resampled and written at its time, what one side
  // delivered beyond the other alone; then the streams close and the files are finished.
  CaptureOutcome finish() {
    for (Side* s : {&lb_, &mic_, &comms_}) {
      if (!s->rs) continue;
      if (auto r = resample_chunks(*s->rs, s->mono, resampled(*s)); !r) {
        log::warn(kCaptureTarget, fmt::format("Failed to flush final {} resampler buffer", s->label));
        s->mono.clear();
        continue;
      }
      // Also with nothing left over: the filter still holds back its delay.
      if (auto r = resample_tail(*s->rs, s->mono, resampled(*s)); !r) {
        log::warn(kCaptureTarget, fmt::format("Failed to flush final {} resampler buffer", s->label));
      }
    }
    merge_comms(resampled(lb_), comms_.queue);
    if (auto r = timeline_->write(*out_, true); !r) return abort_capture(r.error());

    lb_.stream.reset();
    mic_.stream.reset();
    comms_.stream.reset();
    out_.reset();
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
  std::optional<DualFilesOut> out_;
  std::optional<pa::Device> out_dev_, in_dev_, comms_dev_;
  Side lb_, mic_, comms_;
  std::optional<Timeline> timeline_;
  CaptureEnv::Clock::time_point streams_started_at_{};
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
