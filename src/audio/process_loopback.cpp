// The per-process loopback capture thread: a polled loopback client for the target's
// process tree, the default microphone, the probe for missing audio and the silence flag.
#include "audio/process_loopback.hpp"

#include "audio/conversion.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tw::audio {

namespace pa = tw::platform::audio;
using records::AudioError;

namespace {

constexpr const char* kProcessLoopbackTarget = "tallywick_lib::audio::process_loopback";
constexpr std::size_t kLoopbackExcessLimit = 8000;

long loopback_whole_seconds(CaptureEnv::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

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

ProcessCaptureOutcome run_process_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                                      const std::atomic<bool>& running, RingProducer ring,
                                                      std::uint32_t pid, std::atomic<bool>& loopback_silent) {
  auto& backend = *env.backend;
  std::optional<DualWavWriter> writer;
  auto fail = [&](AudioError e) { return std::unexpected(ProcessCaptureFailure{std::move(e), std::move(writer)}); };
  auto activation = [&](std::string text) { return fail(AudioError::process_loopback_activation(pid, std::move(text))); };

  log::info(kProcessLoopbackTarget, "Activating process loopback audio client", {{"pid", pid}});
  auto client_r = backend.activate_process_loopback(pid);
  if (!client_r) return activation(fmt::format("Activation: {}", client_r.error()));
  auto client = std::move(*client_r);
  const auto fmt_lb = client->format();
  log::info(kProcessLoopbackTarget, "Process loopback device format",
            {{"lb_channels", fmt_lb.channels},
             {"lb_sample_rate", fmt_lb.sample_rate},
             {"lb_bits_per_sample", fmt_lb.bits_per_sample},
             {"target_pid", pid}});
  if (fmt_lb.sample_rate == 0) return activation("Format: zero sample rate");

  // Microphone.
  auto mic_dev = backend.default_input_device();
  pa::StreamConfig mic_cfg;
  const bool has_mic = mic_dev.has_value();
  if (!has_mic) {
    log::warn(kProcessLoopbackTarget, "No microphone found — process loopback only mode");
  } else {
    auto c = backend.default_config(*mic_dev);
    if (!c) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to get mic config: {}", c.error()));
      return fail(AudioError::no_output_device());
    }
    mic_cfg = *c;
    log::info(kProcessLoopbackTarget, "Microphone device config",
              {{"mic", mic_dev->name},
               {"mic_channels", mic_cfg.channels},
               {"mic_sample_rate", mic_cfg.sample_rate},
               {"mic_format", mic_cfg.sample_format}});
    if (mic_cfg.sample_rate == 0) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to get mic config: {}", "zero sample rate"));
      return fail(AudioError::no_output_device());
    }
  }

  auto w = DualWavWriter::create(output_path, ring);
  if (!w) return fail(w.error());
  writer.emplace(std::move(*w));
  log::info(kProcessLoopbackTarget, "WAV file created (process dual capture)", {{"output_path", output_path.string()}});

  auto lb_rs = SincResampler::create(static_cast<double>(kRecordingRate) / fmt_lb.sample_rate);
  if (!lb_rs) return fail(audio_io_error(fmt::format("Loopback resampler: {}", lb_rs.error())));
  std::optional<SincResampler> mic_rs;
  if (has_mic) {
    auto r = SincResampler::create(static_cast<double>(kRecordingRate) / mic_cfg.sample_rate);
    if (!r) return fail(audio_io_error(fmt::format("Mic resampler: {}", r.error())));
    mic_rs.emplace(std::move(*r));
  }

  auto state = std::make_shared<SharedStreamState>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<pa::InputStream> mic_stream;
  if (has_mic) {
    state->samples.reserve(static_cast<std::size_t>(mic_cfg.channels) * mic_cfg.sample_rate);
    auto st = backend.build_input_stream(
        *mic_dev, mic_cfg, [state, counter](std::span<const float> b) { on_input_data(*state, counter.get(), b); },
        [state](std::string_view e) { on_stream_error(*state, "Microphone stream error: {}", e); });
    if (!st) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to build mic stream: {}", st.error()));
      return fail(AudioError::no_output_device());
    }
    mic_stream = std::move(*st);
    if (auto r = mic_stream->start(); !r) {
      log::error(kProcessLoopbackTarget, fmt::format("Failed to start mic stream: {}", r.error()));
      return fail(AudioError::device_disconnected());
    }
  }
  if (auto r = client->start(); !r) return activation(fmt::format("Start: {}", r.error()));
  log::info(kProcessLoopbackTarget, "Process dual capture streams playing — waiting for data...",
            {{"target_pid", pid}, {"has_mic", has_mic}});

  std::vector<double> lb_mono, mic_mono, lb_queue, mic_queue;
  lb_mono.reserve(2048);
  mic_mono.reserve(2048);
  std::vector<float> taken;
  std::uint64_t lb_total_frames = 0, last_lb_frames = 0, last_mic_count = 0;
  std::uint32_t consecutive_silent_intervals = 0;
  bool silence_flagged = false, mic_failed = false;
  const auto start = env.clock();
  auto last_diag = start;

  // Writes out what is queued before handing the files to the fallback.
  auto hand_over = [&](AudioError e) {
    client->stop();
    mic_stream.reset();
    const std::size_t n = std::min(lb_queue.size(), mic_queue.size());
    // A write error here shows in the writer, which the session then does not hand on.
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) ok = writer->mix_and_write_sample(lb_queue[i], mic_queue[i]).has_value();
    if (ok) ok = writer->write_loopback(std::span<const double>(lb_queue).subspan(n)).has_value();
    if (ok) (void)writer->write_mic(std::span<const double>(mic_queue).subspan(n));
    return fail(std::move(e));
  };

  while (running.load(std::memory_order_relaxed)) {
    const auto now = env.clock();
    if (lb_total_frames == 0 && loopback_whole_seconds(now - start) > 4) {
      log::error(kProcessLoopbackTarget, "No process loopback frames within probe window — falling back to endpoint loopback",
                 {{"target_pid", pid}, {"probe_secs", 5}});
      return hand_over(AudioError::process_loopback_no_frames(pid));
    }
    if (loopback_whole_seconds(now - last_diag) > 4) {
      const auto mic_total = counter->load();
      log::info(kProcessLoopbackTarget, "Process dual capture diagnostic",
                {{"written_samples", writer->samples_written()},
                 {"lb_total_frames", lb_total_frames},
                 {"lb_frames_delta", lb_total_frames - last_lb_frames},
                 {"mic_callback_total", mic_total},
                 {"mic_callback_delta", mic_total - last_mic_count},
                 {"target_pid", pid},
                 {"mic_failed", mic_failed}});
      if (lb_total_frames == last_lb_frames) {
        ++consecutive_silent_intervals;
        log::warn(kProcessLoopbackTarget, "No process loopback audio in last 5s — target process may be silent",
                  {{"target_pid", pid}, {"consecutive_silent_intervals", consecutive_silent_intervals}});
        if (consecutive_silent_intervals >= 3 && !silence_flagged) {
          loopback_silent.store(true);
          silence_flagged = true;
          log::error(kProcessLoopbackTarget, "Process loopback silent for ≥15s — flagged for frontend warning", {{"target_pid", pid}});
        }
      } else {
        if (silence_flagged) {
          log::info(kProcessLoopbackTarget, "Process loopback audio resumed — clearing silence flag", {{"target_pid", pid}});
          loopback_silent.store(false);
        }
        consecutive_silent_intervals = 0;
        silence_flagged = false;
      }
      if (has_mic && !mic_failed && mic_total == last_mic_count) {
        log::warn(kProcessLoopbackTarget, "No microphone audio in last 5s — check recording device");
      }
      last_lb_frames = lb_total_frames;
      last_mic_count = mic_total;
      last_diag = now;
    }

    // At most one loopback packet per pass.
    bool got_new = false;
    auto pkt = client->read_packet();
    if (!pkt) {
      log::warn(kProcessLoopbackTarget, "Process loopback GetBuffer error", {{"error", pkt.error()}, {"target_pid", pid}});
    } else if (*pkt && (*pkt)->frames > 0) {
      lb_total_frames += (*pkt)->frames;
      got_new = true;
      decode_packet(**pkt, fmt_lb, lb_mono, pid);
    }

    if (has_mic && !mic_failed) {
      bool errored = false;
      std::string err;
      {
        std::lock_guard lk(state->mu);
        if (state->has_error) {
          errored = true;
          err = state->error_text.value_or("");
        } else {
          taken.clear();
          taken.swap(state->samples);
          got_new = got_new || !taken.empty();
        }
      }
      if (errored) {
        log::warn(kProcessLoopbackTarget, "Mic stream error — continuing with loopback only", {{"error", err}});
        mic_failed = true;
      } else if (mic_cfg.channels != 0) {
        const std::size_t trailing = downmix_append(taken, mic_cfg.channels, mic_mono);
        if (trailing != 0) {
          log::warn(kProcessLoopbackTarget, "Incomplete mic frame — dropping trailing samples",
                    {{"trailing", trailing}, {"channels", mic_cfg.channels}});
        }
      }
    }

    if (auto r = resample_chunks(*lb_rs, lb_mono, lb_queue); !r) {
      return fail(audio_io_error(fmt::format("LB resampler: {}", r.error())));
    }
    if (mic_rs) {
      if (auto r = resample_chunks(*mic_rs, mic_mono, mic_queue); !r) {
        return fail(audio_io_error(fmt::format("Mic resampler: {}", r.error())));
      }
    }

    if (!has_mic || mic_failed) {
      if (lb_queue.empty()) {
        env.nap(std::chrono::milliseconds(5));
      } else {
        for (double x : lb_queue) {
          if (auto r = writer->write_loopback_sample(x); !r) return fail(r.error());
        }
        lb_queue.clear();
      }
      continue;
    }
    const std::size_t n = std::min(lb_queue.size(), mic_queue.size());
    if (n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = writer->mix_and_write_sample(lb_queue[i], mic_queue[i]); !r) return fail(r.error());
      }
      lb_queue.erase(lb_queue.begin(), lb_queue.begin() + static_cast<std::ptrdiff_t>(n));
      mic_queue.erase(mic_queue.begin(), mic_queue.begin() + static_cast<std::ptrdiff_t>(n));
    } else if ((lb_queue.empty() && mic_queue.empty()) || !got_new) {
      // Nothing to pair and nothing new arrived: wait instead of spinning.
      env.nap(std::chrono::milliseconds(5));
    }
    if (lb_queue.size() > kLoopbackExcessLimit) {
      log::warn(kProcessLoopbackTarget, "Flushing excess unmixed loopback samples", {{"source", "loopback"}, {"excess", lb_queue.size()}});
      if (auto r = writer->write_loopback(lb_queue); !r) return fail(r.error());
      lb_queue.clear();
    }
    if (mic_queue.size() > kLoopbackExcessLimit) {
      log::warn(kProcessLoopbackTarget, "Flushing excess unmixed mic samples", {{"source", "mic"}, {"excess", mic_queue.size()}});
      if (auto r = writer->write_mic(mic_queue); !r) return fail(r.error());
      mic_queue.clear();
    }
  }

  client->stop();
  // The tails (what never filled a chunk, and the filters' delay) join the queues first,
  // so the two sides' last samples are paired like the others.
  if (auto r = resample_tail(*lb_rs, lb_mono, lb_queue); !r)
    log::warn(kProcessLoopbackTarget, "Failed to flush final loopback resampler buffer");
  if (mic_rs) {
    if (auto r = resample_tail(*mic_rs, mic_mono, mic_queue); !r)
      log::warn(kProcessLoopbackTarget, "Failed to flush final mic resampler buffer");
  }
  const std::size_t n = std::min(lb_queue.size(), mic_queue.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = writer->mix_and_write_sample(lb_queue[i], mic_queue[i]); !r) return fail(r.error());
  }
  if (auto r = writer->write_loopback(std::span<const double>(lb_queue).subspan(n)); !r) return fail(r.error());
  if (auto r = writer->write_mic(std::span<const double>(mic_queue).subspan(n)); !r) return fail(r.error());
  mic_stream.reset();
  auto fin = std::move(*writer).finalize();
  if (!fin) return fail(fin.error());
  writer.reset();
  log::info(kProcessLoopbackTarget, "Process dual capture finalized",
            {{"total_samples", *fin}, {"target_pid", pid}, {"path", output_path.string()}});
  return *fin;
}

}  // namespace tw::audio
