// A recording whose program is stalled for a while (SIGSTOP, then SIGCONT, as a busy or
// swapping machine stalls it), against the test PulseAudio daemon: a hum plays into each
// side throughout, a marker beep before the stall, one during it and one after it; each
// marker's place in the side's file is set against when the side's own reference stream
// (in this process, never stalled) heard it. Used by a test and by a measurement program.
#pragma once

#include "platform/audio/pulse_backend.hpp"
#include "platform/process/process.hpp"
#include "support/recorded_audio.hpp"
#include "support/source_clock.hpp"
#include "support/wav_file.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// What one side's file shows of a stall.
struct StalledSide {
  // How much later than its time in the recording (from the marker before the stall) the
  // marker played during the stall and the one played after it sit in the file; negative
  // when earlier. Nothing when the file lacks the marker.
  std::optional<double> late_during;
  std::optional<double> late_after;
  // Seconds of the file between the first and the last marker without the hum (the hum
  // played throughout): silence the recording put where there was sound.
  double silence = 0;
  // Seconds of the hum played between the first and the last marker that the file lacks.
  double lost = 0;
};

struct StalledRecording {
  std::string error;  // why the measurement could not be made; empty when it was
  double stall_secs = 0;
  StalledSide loopback, microphone;
};

namespace stalled_detail {

inline constexpr double kHumLoopback = 1000, kHumMic = 440;
inline constexpr double kMarkers[3] = {2000, 2600, 3200};  // before, during, after
inline constexpr std::size_t kWindow = 160;                 // 10 ms of the recording

inline bool sox(const std::filesystem::path& out, int rate, int channels, double secs, double freq, double vol) {
  return wait_for(spawn({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                         out.string(), "synth", std::to_string(secs), "sine", std::to_string(freq), "vol",
                         std::to_string(vol)})) == 0;
}

inline double window_amplitude(const std::vector<std::int16_t>& s, std::size_t at, double freq) {
  return SourceClock::amplitude(std::span<const std::int16_t>(s.data() + at, kWindow), 16000, freq, 32768.0);
}

// Where `freq` first sounds in a recording, in seconds.
inline std::optional<double> file_onset(const std::vector<std::int16_t>& s, double freq) {
  for (std::size_t i = 0; i + kWindow <= s.size(); i += kWindow)
    if (window_amplitude(s, i, freq) > 0.1) return static_cast<double>(i) / 16000;
  return std::nullopt;
}

// One side: its file, its reference clock, its hum and the markers' times as heard.
inline StalledSide measure_side(const std::filesystem::path& file, SourceClock& clock, double hum) {
  StalledSide out;
  auto w = read_wav(file);
  if (!w) return out;
  std::optional<double> at[3], heard[3];
  for (int k = 0; k < 3; ++k) {
    at[k] = file_onset(w->samples, kMarkers[k]);
    heard[k] = clock.onset(kMarkers[k], 0.1);
  }
  if (!at[0] || !heard[0]) return out;
  auto late = [&](int k) -> std::optional<double> {
    if (!at[k] || !heard[k]) return std::nullopt;
    return (*at[k] - *at[0]) - (*heard[k] - *heard[0]);
  };
  out.late_during = late(1);
  out.late_after = late(2);
  if (at[2] && heard[2]) {
    std::size_t silent = 0;
    const auto from = static_cast<std::size_t>(*at[0] * 16000), to = static_cast<std::size_t>(*at[2] * 16000);
    for (std::size_t i = from; i + kWindow <= to; i += kWindow)
      if (window_amplitude(w->samples, i, hum) < 0.05) ++silent;
    out.silence = static_cast<double>(silent) * kWindow / 16000;
    out.lost = (*heard[2] - *heard[0]) - ((*at[2] - *at[0]) - out.silence);
  }
  return out;
}

}  // namespace stalled_detail

// Records both sides through `child` (the capture_child program) into dir/stall.wav while
// stalling it for `stall_secs`.
inline StalledRecording record_with_stall(const std::filesystem::path& dir, const std::filesystem::path& child,
                                          double stall_secs, const std::string& mic_sink) {
  using namespace std::chrono;
  using namespace stalled_detail;
  StalledRecording out;
  out.stall_secs = stall_secs;
  const auto hum_lb = dir / "hum_lb.wav", hum_mic = dir / "hum_mic.wav";
  const double hum_secs = stall_secs + 12;
  if (!sox(hum_lb, 48000, 2, hum_secs, kHumLoopback, 0.3) || !sox(hum_mic, 44100, 1, hum_secs, kHumMic, 0.3)) {
    out.error = "sox could not make the tones";
    return out;
  }
  std::vector<std::filesystem::path> markers;
  for (int k = 0; k < 3; ++k) {
    markers.push_back(dir / ("marker" + std::to_string(k) + ".wav"));
    if (!sox(markers.back(), 48000, 1, 0.15, kMarkers[k], 0.5)) {
      out.error = "sox could not make the markers";
      return out;
    }
  }
  platform::audio::PulseBackend reference;
  SourceClock lb_clock(reference, reference.default_output_device());
  SourceClock mic_clock(reference);
  if (!lb_clock.running() || !mic_clock.running()) {
    out.error = "the reference streams did not start";
    return out;
  }
  const auto rec = dir / "stall.wav";
  auto capture = platform::ChildProcess::spawn({child.string(), rec.string(), "both"});
  if (!capture) {
    out.error = "the capture program did not start: " + capture.error().message;
    return out;
  }
  auto answered = capture->read_line(seconds(30));
  if (!answered || !*answered || !(*answered)->starts_with("answered")) {
    out.error = "the capture did not answer its start";
    return out;
  }
  if (!wait_for_recorded_audio(rec)) {
    out.error = "the capture recorded nothing";
    return out;
  }
  std::vector<pid_t> players;
  auto play_both = [&](const std::filesystem::path& lb, const std::filesystem::path& mic) {
    players.push_back(spawn({"paplay", lb.string()}));
    players.push_back(spawn({"paplay", "--device=" + mic_sink, mic.string()}));
  };
  play_both(hum_lb, hum_mic);
  std::this_thread::sleep_for(milliseconds(1500));
  play_both(markers[0], markers[0]);
  std::this_thread::sleep_for(milliseconds(1500));
  ::kill(capture->pid(), SIGSTOP);
  const auto stalled_at = steady_clock::now();
  std::this_thread::sleep_for(seconds(2));
  play_both(markers[1], markers[1]);
  std::this_thread::sleep_until(stalled_at + duration_cast<steady_clock::duration>(duration<double>(stall_secs)));
  ::kill(capture->pid(), SIGCONT);
  std::this_thread::sleep_for(seconds(2));
  play_both(markers[2], markers[2]);
  std::this_thread::sleep_for(milliseconds(1500));
  (void)capture->write_stdin("stop\n");
  auto ended = capture->wait();
  for (pid_t p : players) {
    ::kill(p, SIGTERM);
    wait_for(p);
  }
  if (!ended || !ended->success()) {
    out.error = "the capture program failed: " + (ended ? ended->stdout_text + ended->stderr_text : ended.error().message);
    return out;
  }
  const std::string stem = rec.stem().string();
  out.loopback = measure_side(dir / (stem + "_lb.wav"), lb_clock, kHumLoopback);
  out.microphone = measure_side(dir / (stem + "_mic.wav"), mic_clock, kHumMic);
  return out;
}

}  // namespace tw::test
