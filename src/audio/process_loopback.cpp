// The per-process loopback capture thread: a polled loopback client for the target's
// process tree, the default microphone, the probe for missing audio and the silence flag.
#include "audio/process_loopback.hpp"

#include "audio/conversion.hpp"
#include "audio/detail/capture_shared.hpp"
#include "audio/detail/timeline.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

namespace {

constexpr const char* kProcessLoopbackTarget = "tallywick_lib::audio::process_loopback";
using detail::kIdleSleep;
using detail::SideTimeline;
using detail::Timeline;
using detail::whole_seconds;

// Appends one mono sample per frame of the packet to `mono`.
void decode_packet(const pa::LoopbackPacket& p, const pa::LoopbackFormat& f, std::vector<double>& mono,
                   std::uint32_t pid) {
  const std::size_t ch = f.channels;
  if (ch == 0) return;
  if (p.silent) {
    mono.insert(mono.end(), p.frames, 0.0);
    return;
  }
  const std::size_t need = static_cast<std::size_t>(p.frames) * ch * (f.bits_per_sample / 8);
  if ((f.bits_per_sample != 16 && f.bits_per_sample != 32) || p.data.size() < need) {
    log::warn(kProcessLoopbackTarget, "Unsupported loopback sample format — treating as silence",
              {{"lb_bits_per_sample", f.bits_per_sample}, {"target_pid", pid}});
    mono.insert(mono.end(), p.frames, 0.0);
    return;
  }
  const double n = static_cast<double>(ch);
  for (std::size_t fr = 0; fr < p.frames; ++fr) {
    double sum = 0.0;
    for (std::size_t c = 0; c < ch; ++c) {
      const std::size_t i = fr * ch + c;
      if (f.bits_per_sample == 16) {
        std::int16_t v;
        std::memcpy(&v, p.data.data() + 2 * i, 2);
        sum += static_cast<double>(v) / 32767.0;
      } else {
        float v;
        std::memcpy(&v, p.data.data() + 4 * i, 4);
        sum += static_cast<double>(v);
      }
    }
    mono.push_back(sum / n);
  }
}

}  // namespace

bool is_process_loopback_supported(const CaptureEnv& env) {
  const bool supported = env.backend && env.backend->process_loopback_supported();
  log::info(kProcessLoopbackTarget, "Process loopback support check", {{"monitor_streams", supported}, {"supported", supported}});
  return supported;
}

namespace {

// One per-process recording on the capture thread: the loopback client of the target's
// process tree and the default microphone, from their opening to the finished files. A
// failure hands the files it holds to the fallback.
class ProcessDualCapture {
 public:
  ProcessDualCapture(const CaptureEnv& env, const std::filesystem::path& output_path, const std::atomic<bool>& running,
                     RingProducer ring, std::uint32_t pid, std::atomic<bool>& loopback_silent)
      : env_(env),
        backend_(*env.backend),
        output_path_(output_path),
        running_(running),
        ring_(std::move(ring)),
        pid_(pid),
        loopback_silent_(loopback_silent) {}

  ProcessCaptureOutcome run() {
    if (auto ended = activate()) return std::move(*ended);
    if (auto ended = choose_mic()) return std::move(*ended);
    if (auto ended = open()) return std::move(*ended);
    start_ = env_.clock();
    last_diag_ = start_;
    while (running_.load(std::memory_order_relaxed)) {
      if (auto ended = pass()) return std::move(*ended);
    }
    return finish();
  }

 private:
  using Ended = std::optional<ProcessCaptureOutcome>;

  std::unexpected<ProcessCaptureFailure> fail(AudioError e) {
    out_.reset();
    return std::unexpected(ProcessCaptureFailure{std::move(e), std::move(writer_)});
  }
  std::unexpected<ProcessCaptureFailure> activation(std::string text) {
    return fail(AudioError::process_loopback_activation(pid_, std::move(text)));
  }

  // The loopback client of the process tree and its format.
  Ended activate() {
    log::info(kProcessLoopbackTarget, "Activating process loopback audio client", {{"pid", pid_}});
    auto client = backend_.activate_process_loopback(pid_);
    if (!client) return activation(fmt::format("Activation: {}", client.error()));
    client_ = std::move(*client);
    fmt_lb_ = client_->format();
    log::info(kProcessLoopbackTarget, "Process loopback device format",
              {{"lb_channels", fmt_lb_.channels},
               {"lb_sample_rate", fmt_lb_.sample_rate},
               {"lb_bits_per_sample", fmt_lb_.bits_per_sample},
               {"target_pid", pid_}});
    if (fmt_lb_.sample_rate == 0) return activation("Format: zero sample rate");
    return std::nullopt;
  }

  // The default microphone and its format; without one the recording is the loopback's alone.
  Ended choose_mic() {
    mic_dev_ = backend_.default_input_device();
    has_mic_ = mic_dev_.has_value();
    if (!has_mic_) {
      log::warn(kProcessLoopbackTarget, "No microphone found — process loopback only mode");
      return std::nullopt;
    }
    auto c = backend_.default_config(*mic_dev_);
    if (!c) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to get mic config: {}", c.error()));
      return fail(AudioError::no_output_device());
    }
    mic_cfg_ = *c;
    log::info(kProcessLoopbackTarget, "Microphone device config",
              {{"mic", mic_dev_->name},
               {"mic_channels", mic_cfg_.channels},
               {"mic_sample_rate", mic_cfg_.sample_rate},
               {"mic_format", mic_cfg_.sample_format}});
    if (mic_cfg_.sample_rate == 0) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to get mic config: {}", "zero sample rate"));
      return fail(AudioError::no_output_device());
    }
    return std::nullopt;
  }

  // The files, the resamplers, the microphone stream and the loopback client, started.
  Ended open() {
    auto w = DualWavWriter::create(output_path_, ring_);
    if (!w) return fail(w.error());
    writer_.emplace(std::move(*w));
    log::info(kProcessLoopbackTarget, "WAV file created (process dual capture)", {{"output_path", output_path_.string()}});

    auto lb_rs = SincResampler::create(static_cast<double>(kRecordingRate) / fmt_lb_.sample_rate);
    if (!lb_rs) return fail(audio_io_error(fmt::format("Loopback resampler: {}", lb_rs.error())));
    lb_rs_.emplace(std::move(*lb_rs));
    if (has_mic_) {
      auto r = SincResampler::create(static_cast<double>(kRecordingRate) / mic_cfg_.sample_rate);
      if (!r) return fail(audio_io_error(fmt::format("Mic resampler: {}", r.error())));
      mic_rs_.emplace(std::move(*r));
    }

    if (has_mic_) {
      auto state = state_;
      auto counter = counter_;
      state_->samples.reserve(static_cast<std::size_t>(mic_cfg_.channels) * mic_cfg_.sample_rate);
      auto st = backend_.build_input_stream(
          *mic_dev_, mic_cfg_, [state, counter](std::span<const float> b) { on_input_data(*state, counter.get(), b); },
          [state](std::string_view e) { on_stream_error(*state, "Microphone stream error: {}", e); });
      if (!st) {
        log::error(kProcessLoopbackTarget, fmt::format("Failed to build mic stream: {}", st.error()));
        return fail(AudioError::no_output_device());
      }
      mic_stream_ = std::move(*st);
      if (auto r = mic_stream_->start(); !r) {
        log::error(kProcessLoopbackTarget, fmt::format("Failed to start mic stream: {}", r.error()));
        return fail(AudioError::device_disconnected());
      }
    }
    if (auto r = client_->start(); !r) return activation(fmt::format("Start: {}", r.error()));
    log::info(kProcessLoopbackTarget, "Process dual capture streams playing — waiting for data...",
              {{"target_pid", pid_}, {"has_mic", has_mic_}});
    out_.emplace(*writer_, kProcessLoopbackTarget);
    timeline_.emplace(SideTimeline("loopback", fmt_lb_.sample_rate), SideTimeline("microphone", has_mic_ ? mic_cfg_.sample_rate : 0));
    if (!has_mic_) timeline_->side(Timeline::kMic).close();
    timeline_->begin(env_.clock());
    lb_mono_.reserve(2048);
    mic_mono_.reserve(2048);
    return std::nullopt;
  }

  // Writes out what was taken before handing the files to the fallback.
  std::unexpected<ProcessCaptureFailure> hand_over(AudioError e) {
    client_->stop();
    mic_stream_.reset();
    // A write error here shows in the writer, which the session then does not hand on.
    (void)timeline_->write(*out_, true);
    out_.reset();
    return fail(std::move(e));
  }

  // Every five seconds: what came from both sides, and the silence flag of a loopback that
  // stays silent for three of these intervals (cleared when its audio comes back).
  void diagnose(CaptureEnv::Clock::time_point now) {
    if (whole_seconds(now - last_diag_) <= 4) return;
    const auto mic_total = counter_->load();
    log::info(kProcessLoopbackTarget, "Process dual capture diagnostic",
              {{"written_samples", writer_->samples_written()},
               {"lb_total_frames", lb_total_frames_},
               {"lb_frames_delta", lb_total_frames_ - last_lb_frames_},
               {"mic_callback_total", mic_total},
               {"mic_callback_delta", mic_total - last_mic_count_},
               {"target_pid", pid_},
               {"mic_failed", mic_failed_}});
    if (lb_total_frames_ == last_lb_frames_) {
      ++consecutive_silent_intervals_;
      log::warn(kProcessLoopbackTarget, "No process loopback audio in last 5s — target process may be silent",
                {{"target_pid", pid_}, {"consecutive_silent_intervals", consecutive_silent_intervals_}});
      if (consecutive_silent_intervals_ >= 3 && !silence_flagged_) {
        loopback_silent_.store(true);
        silence_flagged_ = true;
        log::error(kProcessLoopbackTarget, "Process loopback silent for ≥15s — flagged for frontend warning",
                   {{"target_pid", pid_}});
      }
    } else {
      if (silence_flagged_) {
        log::info(kProcessLoopbackTarget, "Process loopback audio resumed — clearing silence flag", {{"target_pid", pid_}});
        loopback_silent_.store(false);
      }
      consecutive_silent_intervals_ = 0;
      silence_flagged_ = false;
    }
    if (has_mic_ && !mic_failed_ && mic_total == last_mic_count_) {
      log::warn(kProcessLoopbackTarget, "No microphone audio in last 5s — check recording device");
    }
    last_lb_frames_ = lb_total_frames_;
    last_mic_count_ = mic_total;
    last_diag_ = now;
  }

  // At most one loopback packet and what the microphone delivered; true when either
  // brought anything new. A failed microphone leaves the loopback recording alone.
  bool take_deliveries() {
    bool got_new = false;
    auto pkt = client_->read_packet();
    if (!pkt) {
      log::warn(kProcessLoopbackTarget, "Process loopback GetBuffer error", {{"error", pkt.error()}, {"target_pid", pid_}});
    } else if (*pkt && (*pkt)->frames > 0) {
      lb_total_frames_ += (*pkt)->frames;
      got_new = true;
      timeline_->took(Timeline::kLoopback, env_.clock(), (*pkt)->frames);
      decode_packet(**pkt, fmt_lb_, lb_mono_, pid_);
    }

    if (has_mic_ && !mic_failed_) {
      bool errored = false;
      std::string err;
      {
        std::lock_guard lk(state_->mu);
        if (state_->has_error) {
          errored = true;
          err = state_->error_text.value_or("");
        } else {
          taken_.clear();
          taken_.swap(state_->samples);
          got_new = got_new || !taken_.empty();
        }
      }
      if (errored) {
        log::warn(kProcessLoopbackTarget, "Mic stream error — continuing with loopback only", {{"error", err}});
        mic_failed_ = true;
        timeline_->side(Timeline::kMic).close();
      } else if (mic_cfg_.channels != 0) {
        timeline_->took(Timeline::kMic, env_.clock(), taken_.size() / mic_cfg_.channels);
        const std::size_t trailing = downmix_append(taken_, mic_cfg_.channels, mic_mono_);
        if (trailing != 0) {
          log::warn(kProcessLoopbackTarget, "Incomplete mic frame — dropping trailing samples",
                    {{"trailing", trailing}, {"channels", mic_cfg_.channels}});
        }
      }
    }
    return got_new;
  }

  // Writes each side's samples at their times, as far as both sides' places are known;
  // waits when nothing new came.
  Ended write_queued(bool got_new) {
    if (auto r = timeline_->write(*out_); !r) return fail(r.error());
    if (!got_new) env_.nap(kIdleSleep);
    return std::nullopt;
  }

  // One pass of the recording loop; a loopback that delivered nothing within the probe
  // window hands the recording to the endpoint loopback.
  Ended pass() {
    const auto now = env_.clock();
    if (lb_total_frames_ == 0 && whole_seconds(now - start_) > 4) {
      log::error(kProcessLoopbackTarget, "No process loopback frames within probe window — falling back to endpoint loopback",
                 {{"target_pid", pid_}, {"probe_secs", 5}});
      return hand_over(AudioError::process_loopback_no_frames(pid_));
    }
    timeline_->observe(now);
    diagnose(now);
    const bool got_new = take_deliveries();
    if (auto r = resample_chunks(*lb_rs_, lb_mono_, resampled(Timeline::kLoopback)); !r) {
      return fail(audio_io_error(fmt::format("LB resampler: {}", r.error())));
    }
    if (mic_rs_) {
      if (auto r = resample_chunks(*mic_rs_, mic_mono_, resampled(Timeline::kMic)); !r) {
        return fail(audio_io_error(fmt::format("Mic resampler: {}", r.error())));
      }
    }
    if (got_new) env_.audio_flows();
    return write_queued(got_new);
  }

  std::vector<double>& resampled(int side) { return timeline_->side(side).incoming(); }

  // The stop: the tails (what never filled a chunk, and the filters' delay) are written at
  // their times like the rest.
  ProcessCaptureOutcome finish() {
    client_->stop();
    if (auto r = resample_tail(*lb_rs_, lb_mono_, resampled(Timeline::kLoopback)); !r)
      log::warn(kProcessLoopbackTarget, "Failed to flush final loopback resampler buffer");
    if (mic_rs_) {
      if (auto r = resample_tail(*mic_rs_, mic_mono_, resampled(Timeline::kMic)); !r)
        log::warn(kProcessLoopbackTarget, "Failed to flush final mic resampler buffer");
    }
    if (auto r = timeline_->write(*out_, true); !r) return fail(r.error());
    out_.reset();
    mic_stream_.reset();
    auto fin = std::move(*writer_).finalize();
    if (!fin) return fail(fin.error());
    writer_.reset();
    log::info(kProcessLoopbackTarget, "Process dual capture finalized",
              {{"total_samples", *fin}, {"target_pid", pid_}, {"path", output_path_.string()}});
    return *fin;
  }

  const CaptureEnv& env_;
  pa::AudioBackend& backend_;
  const std::filesystem::path& output_path_;
  const std::atomic<bool>& running_;
  RingProducer ring_;
  const std::uint32_t pid_;
  std::atomic<bool>& loopback_silent_;

  std::unique_ptr<pa::ProcessLoopbackClient> client_;
  pa::LoopbackFormat fmt_lb_{};
  std::optional<pa::Device> mic_dev_;
  pa::StreamConfig mic_cfg_{};
  bool has_mic_ = false;
  std::optional<DualWavWriter> writer_;
  std::optional<detail::DualFilesOut> out_;
  std::optional<Timeline> timeline_;
  std::optional<SincResampler> lb_rs_, mic_rs_;
  // The microphone's delivered samples, shared with its callbacks.
  std::shared_ptr<SharedStreamState> state_ = std::make_shared<SharedStreamState>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<pa::InputStream> mic_stream_;

  std::vector<double> lb_mono_, mic_mono_;
  std::vector<float> taken_;
  std::uint64_t lb_total_frames_ = 0, last_lb_frames_ = 0, last_mic_count_ = 0;
  std::uint32_t consecutive_silent_intervals_ = 0;
  bool silence_flagged_ = false, mic_failed_ = false;
  CaptureEnv::Clock::time_point start_{}, last_diag_{};
};

}  // namespace

ProcessCaptureOutcome run_process_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                                      const std::atomic<bool>& running, RingProducer ring,
                                                      std::uint32_t pid, std::atomic<bool>& loopback_silent) {
  return ProcessDualCapture(env, output_path, running, std::move(ring), pid, loopback_silent).run();
}

}  // namespace tw::audio
