// The real PulseAudio backend against the test daemon: a tone played into the default
// sink and another into the microphone's sink, recorded through a capture session.
#include "audio/session.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "support/capture_rig.hpp"
#include "platform/audio/pulse_backend.hpp"
#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_audio.hpp"
#include "support/source_clock.hpp"
#include "support/stalled_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/require_pulse.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>

extern char** environ;

namespace tw::audio {
namespace {

using tw::test::LogCapture;
using tw::test::SourceClock;
using tw::test::TempDir;
namespace pa = tw::platform::audio;

using tw::test::make_tone;
using tw::test::spawn;
using tw::test::wait_for;

records::CaptureConfig both(const std::filesystem::path& out) {
  records::CaptureConfig c;
  c.output_path = out;
  c.source = records::CaptureSource::Both;
  c.enable_vad = true;
  c.vad_threshold = 0.5f;
  return c;
}

const char* mic_sink() {
  const char* s = std::getenv("TALLYWICK_PULSE_MIC_SINK");
  return s ? s : "tw_mic_sink";
}

TEST(PulseCapture, RecordsMicrophoneAndLoopbackToneIntoThreeFiles) {
  REQUIRE_PULSE();
  TempDir dir;
  LogCapture logs;
  auto lb_tone = make_tone(dir.path(), "lb.wav", 48000, 2, 1000, 3.0);
  auto mic_tone = make_tone(dir.path(), "mic.wav", 44100, 1, 440, 3.0);
  CaptureSessionSlot slot;
  ASSERT_TRUE(start_capture_session(slot, both(dir / "rec.wav")));
  ASSERT_TRUE(tw::test::wait_for_recorded_audio(dir / "rec.wav"));
  pid_t p1 = spawn({"paplay", lb_tone.string()});
  pid_t p2 = spawn({"paplay", "--device=" + std::string(mic_sink()), mic_tone.string()});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(wait_for(p1), 0);
  EXPECT_EQ(wait_for(p2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(logs.contains(log::Level::Error, "Capture thread returned error"));

  auto main = tw::test::read_wav(dir / "rec.wav"), mic = tw::test::read_wav(dir / "rec_mic.wav"), lb = tw::test::read_wav(dir / "rec_lb.wav");
  ASSERT_TRUE(main && mic && lb);
  for (const auto* f : {&*main, &*mic, &*lb}) {
    EXPECT_EQ(f->sample_rate, 16000u);
    EXPECT_EQ(f->channels, 1);
    EXPECT_EQ(f->bits_per_sample, 16);
  }
  EXPECT_EQ(main->samples.size(), static_cast<std::size_t>(result->duration_secs * 16000.0 + 0.5));
  EXPECT_GT(result->duration_secs, 3.0);
  EXPECT_LT(result->duration_secs, 6.0);
  EXPECT_EQ(mic->samples.size(), main->samples.size());
  EXPECT_EQ(lb->samples.size(), main->samples.size());
  EXPECT_NEAR(test::dominant_frequency(lb->samples, 16000), 1000.0, 15.0);
  EXPECT_NEAR(test::dominant_frequency(mic->samples, 16000), 440.0, 15.0);
  EXPECT_FALSE(result->speech_segments.empty());
}

TEST(PulseCapture, RecordsOneProcessTreeThroughItsSinkInputMonitor) {
  REQUIRE_PULSE();
  TempDir dir;
  LogCapture logs;
  // Long enough that the capture, started after the player, still records over a second of it.
  auto tone = make_tone(dir.path(), "t.wav", 48000, 2, 700, 5.0);
  pid_t player = spawn({"paplay", tone.string()});
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(pa::process_tree(static_cast<std::uint32_t>(getpid())).contains(static_cast<std::uint32_t>(player)));
  CaptureSessionSlot slot;
  auto cfg = both(dir / "proc.wav");
  cfg.prefer_process_loopback = true;
  cfg.target_pid = static_cast<std::uint32_t>(getpid());  // the test's tree holds the player
  ASSERT_TRUE(start_capture_session(slot, cfg));
  EXPECT_EQ(wait_for(player), 0);
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains("Using Tier 1: process-specific loopback + mic"));
  EXPECT_FALSE(logs.contains("Process loopback failed"));
  auto lb = tw::test::read_wav(dir / "proc_lb.wav");
  ASSERT_TRUE(lb.has_value());
  ASSERT_GT(lb->samples.size(), 16000u);
  EXPECT_NEAR(test::dominant_frequency(lb->samples, 16000), 700.0, 15.0);
}

// A machine without a microphone: PulseAudio's default source is then the only sink's
// monitor, which must never be recorded as the user's side.
TEST(PulseCapture, AMonitorSourceIsNeverTakenAsTheMicrophone) {
  const char* server = std::getenv("TALLYWICK_PULSE_NOMIC_SERVER");
  if (!server) {
    if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server without a microphone";
    GTEST_SKIP() << "no PulseAudio server without a microphone (scripts/test-services starts one)";
  }
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  setenv("PULSE_SERVER", server, 1);
  auto backend = std::make_shared<pa::PulseBackend>();
  const bool reachable = backend->server_reachable();  // connects now, with this server
  if (previous) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  ASSERT_TRUE(reachable);
  ASSERT_TRUE(backend->default_output_device().has_value());
  EXPECT_FALSE(backend->default_input_device().has_value());

  TempDir dir;
  SessionOptions options;
  options.env.backend = backend;
  {
    LogCapture logs;
    CaptureSessionSlot slot;
    auto cfg = both(dir / "mic.wav");
    cfg.source = records::CaptureSource::Microphone;
    ASSERT_TRUE(start_capture_session(slot, cfg, options));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->duration_secs, 0.0);
    auto events = logs.find(log::Level::Error, "Capture thread returned error — returning degraded result");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("error"), "No audio output device found");
  }
  {
    // Both sides asked for: the recording goes on with the loopback alone, and no file
    // claims to hold the user's side.
    LogCapture logs;
    CaptureSessionSlot slot;
    ASSERT_TRUE(start_capture_session(slot, both(dir / "both.wav"), options));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(logs.contains("No microphone found — falling back to loopback only"));
    EXPECT_FALSE(logs.contains(log::Level::Error, "Capture thread returned error"));
    EXPECT_FALSE(std::filesystem::exists(dir / "both_mic.wav"));
    EXPECT_TRUE(tw::test::read_wav(dir / "both.wav").has_value());
  }
}

// A beep at every whole second, each of its own pitch, so that one found in a recording
// names the second it was played in.
constexpr int kBeeps = 8;
double beep_pitch(int k) { return 500.0 + 300.0 * k; }

std::filesystem::path make_beeps(const std::filesystem::path& dir) {
  const auto path = dir / "beeps.wav";
  auto w = wav::Writer::create(path);
  EXPECT_TRUE(w.has_value());
  std::vector<float> track(static_cast<std::size_t>(kBeeps) * wav::kSampleRate, 0.0f);
  for (int k = 0; k < kBeeps; ++k) {
    for (std::size_t i = 0; i < wav::kSampleRate / 10; ++i) {
      track[k * wav::kSampleRate + i] =
          static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * beep_pitch(k) * i / wav::kSampleRate));
    }
  }
  EXPECT_TRUE(w->write_samples(track));
  EXPECT_TRUE(w->finalize());
  return path;
}

// The first beep a recording holds whole: its second and where it begins in the file (in
// seconds); nothing when it holds none. A beep the file begins inside of tells nothing.
std::optional<std::pair<int, double>> first_whole_beep(const std::vector<std::int16_t>& samples) {
  const std::size_t window = wav::kSampleRate / 100;
  bool inside_cut_beep = true;
  for (std::size_t i = 0; i + window <= samples.size(); i += window) {
    const std::span<const std::int16_t> win(samples.data() + i, window);
    std::optional<int> sounding;
    for (int k = 0; k < kBeeps && !sounding; ++k)
      if (SourceClock::amplitude(win, wav::kSampleRate, beep_pitch(k), 32768.0) > 0.05) sounding = k;
    if (!sounding) inside_cut_beep = false;
    else if (!inside_cut_beep) return std::pair{*sounding, static_cast<double>(i) / wav::kSampleRate};
  }
  return std::nullopt;
}

// The default sink suspended (as the server suspends an idle one) while it lives.
struct SuspendedSpeaker {
  SuspendedSpeaker() { EXPECT_EQ(wait_for(spawn({"pactl", "suspend-sink", "@DEFAULT_SINK@", "1"})), 0); }
  ~SuspendedSpeaker() { EXPECT_EQ(wait_for(spawn({"pactl", "suspend-sink", "@DEFAULT_SINK@", "0"})), 0); }
  SuspendedSpeaker(const SuspendedSpeaker&) = delete;
  SuspendedSpeaker& operator=(const SuspendedSpeaker&) = delete;
};

// What is said once the start has answered is in the recording: beeps played into the
// microphone, the recording started between two of them, and the first beep of the file
// set against the moment each of its samples was heard. Whatever the output does —
// silent, suspended or playing — the file begins no later than the answer.
TEST(PulseCapture, TheRecordingHoldsWhatIsSaidFromTheMomentTheStartAnswers) {
  REQUIRE_PULSE();
  enum class Output { None, Silent, Suspended, Playing };
  struct Case {
    const char* name;
    records::CaptureSource source;
    Output output;
  };
  const std::vector<Case> cases = {
      {"microphone only", records::CaptureSource::Microphone, Output::None},
      {"both sides, silent output", records::CaptureSource::Both, Output::Silent},
      {"both sides, suspended output", records::CaptureSource::Both, Output::Suspended},
      {"both sides, playing output", records::CaptureSource::Both, Output::Playing},
  };
  TempDir dir;
  const auto beeps = make_beeps(dir.path());
  const auto hum = make_tone(dir.path(), "hum.wav", 48000, 2, 200, 6.0);
  pa::PulseBackend reference_backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t player = -1;
    std::optional<SuspendedSpeaker> suspended;
    if (c.output == Output::Suspended) suspended.emplace();
    if (c.output == Output::Playing) player = spawn({"paplay", hum.string()});
    SourceClock clock(reference_backend);
    ASSERT_TRUE(clock.running());
    pid_t beeper = spawn({"paplay", "--device=" + std::string(mic_sink()), beeps.string()});
    ASSERT_GT(beeper, 0);
    // Started between two beeps, once they flow.
    std::optional<double> first;
    for (int i = 0; i < 500 && !(first = clock.onset(beep_pitch(0))); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(first.has_value());
    std::this_thread::sleep_until(SourceClock::time_point(*first + 1.5));
    CaptureSessionSlot slot;
    auto cfg = both(dir / "start.wav");
    cfg.source = c.source;
    const double pressed = SourceClock::seconds(std::chrono::steady_clock::now());
    ASSERT_TRUE(start_capture_session(slot, cfg));
    const double answered = SourceClock::seconds(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(wait_for(beeper), 0);
    if (player > 0) EXPECT_EQ(wait_for(player), 0);
    suspended.reset();

    auto file = tw::test::read_wav(dir / "start.wav");
    ASSERT_TRUE(file.has_value());
    auto beep = first_whole_beep(file->samples);
    ASSERT_TRUE(beep.has_value());
    auto heard = clock.onset(beep_pitch(beep->first));
    ASSERT_TRUE(heard.has_value());
    const double file_begins = *heard - beep->second;
    const double lost = file_begins - answered;
    std::cout << "[figure] " << c.name << ": the start answered after " << (answered - pressed) * 1000
              << " ms; the file begins " << lost * 1000 << " ms after the answer" << std::endl;
    EXPECT_LT(lost, 0.1);
  }
}

// Both sides suspended (the speaker's sink and the microphone's): the start answers after
// its limit saying no audio flows, and so does the session until the sinks resume; the
// recording then begins, its start being the moment its audio came.
TEST(PulseCapture, AStartOnSuspendedDevicesSaysTheAudioDoesNotFlowYet) {
  REQUIRE_PULSE();
  TempDir dir;
  auto suspend = [](const std::string& sink, bool on) {
    EXPECT_EQ(wait_for(spawn({"pactl", "suspend-sink", sink, on ? "1" : "0"})), 0);
  };
  suspend("@DEFAULT_SINK@", true);
  suspend(mic_sink(), true);
  CaptureSessionSlot slot;
  auto started = start_capture_session(slot, both(dir / "s.wav"));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->audio_flowing);
  EXPECT_FALSE(current_capture_info(slot)->audio_flowing);
  const auto resumed = records::utc_now();
  suspend("@DEFAULT_SINK@", false);
  suspend(mic_sink(), false);
  for (int i = 0; i < 500 && !current_capture_info(slot)->audio_flowing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto info = current_capture_info(slot);
  EXPECT_TRUE(info->audio_flowing);
  EXPECT_GE(info->started_at, resumed);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto result = stop_capture_session(slot);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->started_at, info->started_at);
  // The file holds the time from its first audio to the stop, not the wait before.
  const double since_audio = std::chrono::duration<double>(result->ended_at - info->started_at).count();
  EXPECT_NEAR(result->duration_secs, since_audio, 0.3);
}

// The recording program held for 6 s (SIGSTOP, SIGCONT), as a busy or swapping machine
// holds it, while both sides play: the server keeps what it heard meanwhile and hands it
// over at the resume. Each side's file holds it at its time: a beep played during the
// stall and one played after it sit where they were heard, and no silence comes between.
TEST(PulseCapture, ARecordingHeldForSecondsKeepsEachSideAtItsTimes) {
  REQUIRE_PULSE();
  TempDir dir;
  const auto r = tw::test::record_with_stall(dir.path(), CAPTURE_CHILD, 6.0, mic_sink());
  ASSERT_EQ(r.error, "");
  for (const auto& [name, side] : {std::pair{"loopback", r.loopback}, std::pair{"microphone", r.microphone}}) {
    SCOPED_TRACE(name);
    std::cout << "[figure] " << name << " held 6 s: beep during the stall " << side.late_during.value_or(NAN) * 1000
              << " ms late, after it " << side.late_after.value_or(NAN) * 1000 << " ms late; " << side.silence * 1000
              << " ms of silence where the hum played" << std::endl;
    ASSERT_TRUE(side.late_during.has_value());
    ASSERT_TRUE(side.late_after.has_value());
    EXPECT_LT(std::abs(*side.late_during), 0.3);
    EXPECT_LT(std::abs(*side.late_after), 0.3);
    EXPECT_LT(side.silence, 0.3);
  }
}

// A PulseAudio daemon of one test alone: its devices can be removed without disturbing
// any other test. Skips (fails under scripts/test) when pulseaudio cannot be started.
class PrivateDaemon {
 public:
  PrivateDaemon() {
    const std::string runtime = dir_.path().string();
    server_ = "unix:" + (dir_ / "native").string();
    // Without shared memory: a player that ends while its blocks are still queued can make
    // the daemon abort on its imported-block count (memblock.c, stat_remove).
    pid_ = spawn({"env", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + runtime, "pulseaudio", "-n", "--daemonize=no",
                  "--exit-idle-time=30", "--use-pid-file=no", "--disable-shm=yes",
                  "--log-target=file:" + (dir_ / "pulse.log").string(),
                  "--load=module-native-protocol-unix socket=" + (dir_ / "native").string()});
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (pactl({"info"})) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateDaemon() {
    if (pid_ <= 0) return;
    int status = 0;
    const bool ended_early = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended_early) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
    // A failing case shows how the daemon fared: its log is gone with the folder.
    if (ended_early || ::testing::Test::HasFailure()) {
      std::cerr << "private PulseAudio daemon " << (ended_early ? "had ended by itself" : "was running")
                << " (status " << status << "); its log:\n"
                << tw::test::read_file(dir_ / "pulse.log") << "\n";
    }
  }
  bool up() const { return up_; }
  const std::string& server() const { return server_; }

  // pactl against this daemon; its standard output, or nothing when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "--server=" + server_});
    platform::ProcessOptions o;
    o.search_path = true;
    o.timeout = std::chrono::seconds(20);
    auto r = platform::run_process(args, o);
    if (!r || !r->success()) return std::nullopt;
    return r->stdout_text;
  }
  // Loads a module; its index.
  int load(const std::vector<std::string>& module) {
    std::vector<std::string> args{"load-module"};
    args.insert(args.end(), module.begin(), module.end());
    auto out = pactl(args);
    return out ? std::stoi(*out) : -1;
  }
  // Plays `file` into `sink` until it ends.
  pid_t play(const std::filesystem::path& file, const std::string& sink) {
    return spawn({"paplay", "--server=" + server_, "--device=" + sink, file.string()});
  }

 private:
  TempDir dir_;
  std::string server_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Power of `freq` over the whole file, 0 for a missing file.
double power_in(const std::filesystem::path& file, double freq) {
  auto w = tw::test::read_wav(file);
  return w ? test::tone_power(w->samples, 16000, freq) : 0.0;
}

// Seconds of the file in which `freq` sounds (10 ms windows holding it clearly).
double seconds_of_tone(const std::filesystem::path& file, double freq) {
  auto w = tw::test::read_wav(file);
  if (!w) return 0.0;
  std::size_t windows = 0;
  for (std::size_t i = 0; i + 160 <= w->samples.size(); i += 160) {
    std::vector<std::int16_t> win(w->samples.begin() + i, w->samples.begin() + i + 160);
    if (test::tone_power(win, 16000, freq) > 1e-3) ++windows;
  }
  return static_cast<double>(windows) / 100.0;
}

// A device removed mid-recording (its module unloaded: the speaker's null sink, the
// microphone's remapped source) ends its stream instead of letting the server move the
// stream onto another device: the loopback side degrades to microphone only, the
// microphone side to loopback only, and the recording ends with the health error when
// its last side goes. Neither side's file ever holds the other side's tone.
TEST(PulseCapture, ARemovedDeviceEndsItsSideInsteadOfRecordingAnotherDevice) {
  enum class Lose { Speaker, Mic, MicSink, SpeakerThenMic, MicAlone };
  struct Case {
    const char* name;
    Lose lose;
    records::CaptureSource source;
    const char* warn;      // the degradation's warning ("" = none)
    bool ends;             // the recording has ended by itself
  };
  const std::vector<Case> cases = {
      {"speaker removed", Lose::Speaker, records::CaptureSource::Both,
       "Loopback stream error — degrading to mic-only capture", false},
      {"microphone removed", Lose::Mic, records::CaptureSource::Both,
       "Microphone stream error — degrading to loopback-only capture", false},
      {"microphone's sink removed (its source goes with it)", Lose::MicSink, records::CaptureSource::Both,
       "Microphone stream error — degrading to loopback-only capture", false},
      {"speaker, then microphone removed", Lose::SpeakerThenMic, records::CaptureSource::Both,
       "Loopback stream error — degrading to mic-only capture", true},
      {"microphone of a microphone-only recording removed", Lose::MicAlone, records::CaptureSource::Microphone, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDaemon daemon;
    if (!daemon.up()) {
      if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "cannot start a private PulseAudio daemon";
      GTEST_SKIP() << "cannot start a private PulseAudio daemon";
    }
    const int speaker = daemon.load({"module-null-sink", "sink_name=loss_speaker", "rate=48000", "channels=2"});
    const int mic_sink = daemon.load({"module-null-sink", "sink_name=loss_mic_sink", "rate=44100", "channels=1"});
    ASSERT_GE(mic_sink, 0);
    const int mic = daemon.load({"module-remap-source", "master=loss_mic_sink.monitor", "source_name=loss_mic"});
    ASSERT_GE(speaker, 0);
    ASSERT_GE(mic, 0);
    ASSERT_TRUE(daemon.pactl({"set-default-sink", "loss_speaker"}));
    ASSERT_TRUE(daemon.pactl({"set-default-source", "loss_mic"}));

    TempDir dir;
    auto lb_tone = make_tone(dir.path(), "lb.wav", 48000, 2, 1000, 1.0);
    auto mic_tone = make_tone(dir.path(), "mic.wav", 44100, 1, 440, 1.0);
    auto long_mic_tone = make_tone(dir.path(), "mic_long.wav", 44100, 1, 440, 2.0);
    SessionOptions options;
    options.env.backend = std::make_shared<pa::PulseBackend>(daemon.server());
    LogCapture logs;
    CaptureSessionSlot slot;
    auto cfg = both(dir / "rec.wav");
    cfg.source = c.source;
    ASSERT_TRUE(start_capture_session(slot, cfg, options));
    ASSERT_TRUE(tw::test::wait_for_recorded_audio(dir / "rec.wav"));

    // Each side's tone, played before anything is removed (a player on a removed sink
    // would itself be moved elsewhere). The microphone's sink stays when only its source
    // goes: there the tone goes on through the removal, which shows what is lost at it.
    const bool speaker_goes = c.lose == Lose::Speaker || c.lose == Lose::SpeakerThenMic;
    const bool mic_goes = c.lose != Lose::Speaker;
    EXPECT_EQ(wait_for(daemon.play(lb_tone, "loss_speaker")), 0);
    EXPECT_EQ(wait_for(daemon.play(mic_tone, "loss_mic_sink")), 0);
    pid_t through = -1;
    std::chrono::steady_clock::time_point through_from{};
    if (c.lose == Lose::Mic) {
      through_from = std::chrono::steady_clock::now();
      through = daemon.play(long_mic_tone, "loss_mic_sink");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (speaker_goes) ASSERT_TRUE(daemon.pactl({"unload-module", std::to_string(speaker)}));
    if (c.lose == Lose::SpeakerThenMic) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!logs.contains(c.warn) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mic_goes)
      ASSERT_TRUE(daemon.pactl({"unload-module", std::to_string(c.lose == Lose::MicSink ? mic_sink : mic)}));
    const auto removed_at = std::chrono::steady_clock::now();
    if (through > 0) EXPECT_EQ(wait_for(through), 0);

    // Noticed while it happens: the warning, or the health error once no side is left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto noticed = [&] { return c.ends ? capture_failure(slot).has_value() : logs.contains(c.warn); };
    while (!noticed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(noticed());
    if (*c.warn) EXPECT_TRUE(logs.contains(log::Level::Warn, c.warn));
    EXPECT_EQ(capture_failure(slot), c.ends ? std::optional<std::string>("Audio device disconnected during capture")
                                             : std::nullopt);
    // What the server would have moved the stream onto keeps playing meanwhile.
    if (!speaker_goes) EXPECT_EQ(wait_for(daemon.play(lb_tone, "loss_speaker")), 0);
    if (!mic_goes) EXPECT_EQ(wait_for(daemon.play(mic_tone, "loss_mic_sink")), 0);

    auto result = stop_capture_session(slot);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->failure.has_value(), c.ends);
    if (c.source == records::CaptureSource::Both) {
      const auto mic_file = dir / "rec_mic.wav", lb_file = dir / "rec_lb.wav";
      // Each side holds its own tone and never the other's.
      EXPECT_GT(power_in(lb_file, 1000), 100 * power_in(lb_file, 440));
      EXPECT_GT(power_in(mic_file, 440), 100 * power_in(mic_file, 1000));
      const double lb_secs = seconds_of_tone(lb_file, 1000), mic_secs = seconds_of_tone(mic_file, 440);
      std::cout << "[figure] " << c.name << ": loopback tone kept " << lb_secs << " s, microphone tone kept "
                << mic_secs << " s";
      if (through > 0) {
        // The first second is the tone played before; the rest, the one cut by the removal.
        const double before = std::chrono::duration<double>(removed_at - through_from).count();
        std::cout << "; of the " << before << " s the microphone tone played up to the removal, "
                  << (before - (mic_secs - 1.0)) << " s are missing (the player's own start included)";
      }
      std::cout << "\n";
      EXPECT_GT(lb_secs, 0.5);
      EXPECT_GT(mic_secs, 0.5);
    } else {
      EXPECT_GT(power_in(dir / "rec.wav", 440), 0.0);
    }
  }
}

}  // namespace
}  // namespace tw::audio
