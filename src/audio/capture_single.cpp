// The single-endpoint capture thread: the default microphone or the default output's
// loopback, downmixed, resampled to the recording rate in 1024-frame chunks, converted and
// written to one file.
#include "audio/capture.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/capture_shared.hpp"
#include "audio/detail/timeline.hpp"
#include "audio/resampler.hpp"
#include "wav/wav.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

namespace detail {
namespace {

// One single-endpoint recording on the capture thread: its device and stream, the file,
// and the steps from the choice of the device to the finished file.
class SingleCapture {
 public:
  SingleCapture(const CaptureEnv& env, const std::filesystem::path& output_path, const std::atomic<bool>& running,
                RingProducer ring, records::CaptureSource source)
      : env_(env),
        backend_(*env.backend),
        output_path_(output_path),
        running_(running),
        ring_(std::move(ring)),
        mic_(source == records::CaptureSource::Microphone),
        label_(mic_ ? "microphone" : "loopback") {}

  CaptureOutcome run() {
    if (auto ended = choose_device()) return std::move(*ended);
    if (auto ended = open()) return std::move(*ended);
    last_diag_ = env_.clock();
    while (running_.load(std::memory_order_relaxed)) {
      const auto now = env_.clock();
      timeline_->observe(now);
      diagnose(now);
      const std::uint64_t before = side().frames();
      if (auto ended = take_and_write()) return std::move(*ended);
      if (side().frames() == before) env_.nap(kIdleSleep);
    }
    if (auto ended = catch_up_at_stop()) return std::move(*ended);
    return finish();
  }

 private:
  using Ended = std::optional<CaptureOutcome>;

  // An error ends the recording with the file closed; the count is what the file holds.
  std::unexpected<CaptureFailure> abort_capture(AudioError e) { return close_and_fail(writer_, std::move(e)); }

  // The default device of the side and its format.
  Ended choose_device() {
    log::info(kCaptureTarget, "Using audio host", {{"host", backend_.host_name()}});
    device_ = mic_ ? backend_.default_input_device() : backend_.default_output_device();
    if (!device_) return std::unexpected(fail(no_device_error(backend_)));
    log::info(kCaptureTarget, mic_ ? "Using INPUT device (microphone)" : "Using OUTPUT device (loopback mode)",
              {{"device", device_->name}});

    auto config = backend_.default_config(*device_);
    if (!config) {
      log::error(kCaptureTarget, fmt::format("Failed to get default config: {}", config.error()));
      return std::unexpected(fail(AudioError::no_output_device()));
    }
    config_ = *config;
    log::info(kCaptureTarget, "Audio device config",
              {{"source_label", label_},
               {"source_channels", config_.channels},
               {"source_sample_rate", config_.sample_rate},
               {"sample_format", config_.sample_format}});
    if (config_.channels == 0 || config_.sample_rate == 0) {
      // The downmix divides by the channel count and the ratio by the rate.
      log::error(kCaptureTarget,
                 fmt::format("Failed to get default config: {}", "device reports zero channels or rate"));
      return std::unexpected(fail(AudioError::no_output_device()));
    }
    return std::nullopt;
  }

  // The file, the resampler and the stream, started.
  Ended open() {
    auto created = wav::Writer::create(output_path_);
    if (!created) return std::unexpected(fail(audio_io_error(created.error())));
    writer_.emplace(std::move(*created));
    log::info(kCaptureTarget, "WAV file created", {{"output_path", output_path_.string()}});

    const double ratio = static_cast<double>(kRecordingRate) / static_cast<double>(config_.sample_rate);
    auto rs = SincResampler::create(ratio);
    if (!rs) {
      log::error(kCaptureTarget, fmt::format("Failed to create resampler: {}", rs.error()));
      return std::unexpected(fail(audio_io_error(rs.error())));
    }
    rs_.emplace(std::move(*rs));

    state_->samples.reserve(static_cast<std::size_t>(config_.channels) * config_.sample_rate);
    const std::string error_format = backend_.host_name() + " stream error: {}";
    auto state = state_;
    auto counter = counter_;
    auto stream = backend_.build_input_stream(
        *device_, config_, [state, counter](std::span<const float> b) { on_input_data(*state, counter.get(), b); },
        [state, error_format](std::string_view e) { on_stream_error(*state, error_format, e); });
    if (!stream) {
      log::error(kCaptureTarget, fmt::format("Failed to build input stream: {}", stream.error()));
      return std::unexpected(fail(AudioError::no_output_device()));
    }
    stream_ = std::move(*stream);
    if (auto st = stream_->start(); !st) {
      log::error(kCaptureTarget, fmt::format("Failed to start stream: {}", st.error()));
      return std::unexpected(fail(AudioError::device_disconnected()));
    }
    log::info(kCaptureTarget, "Audio capture stream playing — waiting for data...");
    // One side: the other is closed from the start, so the timeline writes this one alone
    // (and silence where it gave nothing).
    timeline_.emplace(SideTimeline(label_, config_.sample_rate), SideTimeline("none", 0));
    timeline_->side(Timeline::kMic).close();
    timeline_->begin(env_.clock());

    mono_.reserve(2048);
    taken_.reserve(state_->samples.capacity());
    channels_ = config_.channels;
    return std::nullopt;
  }

  SideTimeline& side() { return timeline_->side(Timeline::kLoopback); }

  // The file as the timeline writes it: this side's samples, silence where it gave none.
  struct FileOut {
    SingleCapture& c;
    std::expected<void, AudioError> alone(int, double x) { return c.write_sample(x); }
    std::expected<void, AudioError> both(double x, double) { return c.write_sample(x); }
    std::expected<void, AudioError> neither() { return c.write_sample(0.0); }
  };

  std::expected<void, AudioError> write_sample(double x) {
    if (!writer_) return {};
    const std::int16_t v = convert_to_i16(x);
    if (auto r = writer_->write(v); !r) return std::unexpected(audio_io_error(r.error()));
    ring_.push(v);
    ++written_;
    return {};
  }

  // Takes what the stream delivered into the mono accumulator, resamples the chunks it
  // completes and writes what is placed; an error ends the recording.
  Ended take_and_write() {
    {
      std::lock_guard lk(state_->mu);
      if (state_->has_error) {
        const std::string text = state_->error_text.value_or("");
        log::error(kCaptureTarget, "Stream error detected, stopping capture", {{"error", text}});
        // What the stream delivered before goes into the file first.
        FileOut out{*this};
        (void)timeline_->write(out, true);
        return abort_capture(AudioError::device_disconnected());
      }
      taken_.clear();
      taken_.swap(state_->samples);
    }
    if (!taken_.empty()) {
      const bool had_audio = side().started();
      timeline_->took(Timeline::kLoopback, env_.clock(), taken_.size() / channels_);
      if (!had_audio) env_.audio_flows();
      const std::size_t trailing = downmix_append(taken_, channels_, mono_);
      if (trailing != 0) {
        log::warn(kCaptureTarget,
                  fmt::format("Incomplete audio frame from {} — dropping {} trailing samples", label_, trailing),
                  {{"trailing_samples", trailing}, {"channels", channels_}});
      }
    }
    auto r = resample_chunks(*rs_, mono_, side().incoming());
    FileOut out{*this};
    if (auto w = timeline_->write(out); !w) return abort_capture(w.error());
    if (!r) {
      log::error(kCaptureTarget, fmt::format("Resampler error: {}", r.error()));
      return abort_capture(audio_io_error(r.error()));
    }
    return std::nullopt;
  }

  // Every five seconds: what the callback delivered, and a warning while nothing came.
  void diagnose(CaptureEnv::Clock::time_point now) {
    if (whole_seconds(now - last_diag_) < 5) return;
    const std::uint64_t total = counter_->load();
    log::info(kCaptureTarget, fmt::format("Capture diagnostic ({})", label_),
              {{"callback_samples_total", total},
               {"callback_samples_delta", total - last_count_},
               {"written_samples", written_},
               {"mono_accum_len", mono_.size()}});
    if (total == 0) {
      log::warn(kCaptureTarget,
                fmt::format("No audio data received from {} device after 5+ seconds. For loopback: ensure "
                            "audio is playing on the system. For microphone: check that a recording "
                            "device is enabled.",
                            label_));
    }
    last_count_ = total;
    last_diag_ = now;
  }

  // The stop: the stream delivers what it still holds of the audio up to now.
  Ended catch_up_at_stop() {
    const auto stop_at = env_.clock();
    const auto deadline = stop_at + kStopCatchUp;
    while (owed_ms(side(), stop_at) > 0 && env_.clock() < deadline) {
      env_.nap(kIdleSleep);
      if (auto ended = take_and_write()) return ended;
    }
    if (auto ended = take_and_write()) return ended;
    log::debug(kCaptureTarget, fmt::format("Capture stop: stream caught up ({})", label_),
               {{"waited_ms", whole_ms(env_.clock() - stop_at)}, {"owed_ms", owed_ms(side(), stop_at)}});
    return std::nullopt;
  }

  // The last frames that never filled a chunk and the filter's delay, all of it written at
  // its time; then the stream closes and the file is finished.
  CaptureOutcome finish() {
    (void)resample_tail(*rs_, mono_, side().incoming());
    FileOut out{*this};
    if (auto w = timeline_->write(out, true); !w) return abort_capture(w.error());

    stream_.reset();
    auto fin = writer_->finalize();
    const std::uint64_t on_disk = writer_->samples_on_disk();
    writer_.reset();
    if (!fin) return std::unexpected(fail(audio_io_error(fin.error()), on_disk));
    log::info(kCaptureTarget, fmt::format("Audio capture finalized ({})", label_),
              {{"total_samples", written_}, {"callback_samples", counter_->load()}, {"path", output_path_.string()}});
    return written_;
  }

  const CaptureEnv& env_;
  pa::AudioBackend& backend_;
  const std::filesystem::path& output_path_;
  const std::atomic<bool>& running_;
  RingProducer ring_;
  const bool mic_;
  const std::string label_;
  std::optional<pa::Device> device_;
  pa::StreamConfig config_;
  // Declared before the stream, so the stream closes first when the recording ends early.
  std::optional<wav::Writer> writer_;
  std::optional<SincResampler> rs_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SharedStreamState> state_ = std::make_shared<SharedStreamState>();
  std::unique_ptr<pa::InputStream> stream_;
  std::uint64_t written_ = 0;
  std::vector<double> mono_;
  std::vector<float> taken_;
  std::size_t channels_ = 0;
  std::optional<Timeline> timeline_;
  CaptureEnv::Clock::time_point last_diag_{};
  std::uint64_t last_count_ = 0;
};

}  // namespace
}  // namespace detail

CaptureOutcome run_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                  const std::atomic<bool>& running, RingProducer ring, records::CaptureSource source) {
  if (source == records::CaptureSource::Both) {
    return std::unexpected(detail::fail(AudioError(records::IoError::custom(
        records::IoError::Kind::InvalidInput, "CaptureSource::Both must use run_dual_capture_thread"))));
  }
  return detail::SingleCapture(env, output_path, running, std::move(ring), source).run();
}

}  // namespace tw::audio
