// A recording through the commands against the test PulseAudio daemon: start_capture, a
// tone played into the output and another into the microphone, stop_capture stores the
// meeting whose three files hold the tones, and process_meeting with the fake recogniser
// runs it to "completed".
#include "support/capture_rig.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "support/scoped_env.hpp"
#include "platform/audio/pulse_backend.hpp"
#include "storage/meetings.hpp"
#include "support/command_harness.hpp"
#include "support/recorded_audio.hpp"
#include "common/run_stop.hpp"
#include "common/processors.hpp"
#include "platform/process/process.hpp"
#include "support/wav_bytes.hpp"
#include "transcription/whisper_cli.hpp"
#include "support/require_pulse.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tw::test {
namespace {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;
using audio::test::dominant_frequency;
using audio::test::tone_power;

TEST(CommandsPulseRecording, commands_recording_of_a_tone_is_stored_and_processed_to_completed) {
  REQUIRE_PULSE();
  const char* mic_sink_env = std::getenv("TALLYWICK_PULSE_MIC_SINK");
  const std::string mic_sink = mic_sink_env ? mic_sink_env : "tw_mic_sink";

  ScopedEnv env;
  CommandHarness h;
  env.set("FAKE_WHISPER_LOG", (h.tmp.path() / "whisper_runs.jsonl").string());
  env.unset("FAKE_WHISPER_MODE");
  env.unset("FAKE_WHISPER_SCRIPT");
  env.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
  fs::create_symlink(FAKE_WHISPER_CLI, h.data_dir() / "bin" / "whisper-cli");
  write_file(h.data_dir() / "models" / "ggml-small.en-q5_1.bin", "model");

  const auto lb_tone = make_tone(h.tmp.path(), "lb.wav", 48000, 2, 1000, 3.0);
  const auto mic_tone = make_tone(h.tmp.path(), "mic.wav", 44100, 1, 440, 3.0);
  const std::string name = fmt::format(
      "meeting_{}.wav",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto started = h.ok("start_capture", {{"config", {{"outputPath", name}, {"enableVad", true}, {"vadThreshold", 0.5},
                                                    {"source", "both"}}}});
  ASSERT_TRUE(started["sessionId"].is_string());
  ASSERT_TRUE(wait_for_recorded_audio(h.data_dir() / "audio" / name));
  pid_t p1 = spawn({"paplay", lb_tone.string()});
  pid_t p2 = spawn({"paplay", "--device=" + mic_sink, mic_tone.string()});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(wait_for(p1), 0);
  EXPECT_EQ(wait_for(p2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto result = h.ok("stop_capture");
  ASSERT_TRUE(result["meetingId"].is_number_integer()) << result.dump();
  const int64_t id = result["meetingId"];
  const fs::path main = h.data_dir() / "audio" / name;
  EXPECT_EQ(result["audioPath"], main.string());
  EXPECT_GT(result["durationSecs"].get<double>(), 3.0);
  EXPECT_LT(result["durationSecs"].get<double>(), 6.0);

  auto mixed = tw::test::read_wav(main);
  auto mic = tw::test::read_wav(h.data_dir() / "audio" / (main.stem().string() + "_mic.wav"));
  auto lb = tw::test::read_wav(h.data_dir() / "audio" / (main.stem().string() + "_lb.wav"));
  ASSERT_TRUE(mixed && mic && lb);
  EXPECT_NEAR(dominant_frequency(lb->samples, 16000), 1000.0, 15.0);
  EXPECT_NEAR(dominant_frequency(mic->samples, 16000), 440.0, 15.0);
  // The mixed file holds both tones, each far above an unrelated frequency.
  const double floor_power = tone_power(mixed->samples, 16000, 2500);
  EXPECT_GT(tone_power(mixed->samples, 16000, 1000), 100 * floor_power);
  EXPECT_GT(tone_power(mixed->samples, 16000, 440), 100 * floor_power);

  auto stored = storage::get_meeting_detail(*h.state->db, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "captured");
  EXPECT_EQ(stored->audio_path, main.string());

  // A few seconds of tone: the fake recogniser says one sentence of real words for it.
  const auto script = h.tmp.path() / "whisper_script.json";
  write_file(script, nlohmann::json({{name, {{"texts", {"We reviewed the launch plan and agreed on the budget for the "
                                                        "next quarter."}}}}})
                         .dump());
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  auto processed = h.ok("process_meeting", {{"meetingId", id}});
  EXPECT_EQ(processed["status"], "completed");
  auto done = h.events("processing-progress");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().payload["step"], "done");
  EXPECT_EQ(storage::get_meeting_detail(*h.state->db, id)->status, "completed");
}

// Where a tone sounds in 16 kHz mono samples: the first and last 10 ms window loud with it,
// and the windows between them that are not (samples the recording lost).
struct ToneSpan {
  std::size_t first = 0, last = 0, quiet_inside = 0;
  double secs() const { return static_cast<double>(last - first + 1) * 0.01; }
};
std::optional<ToneSpan> tone_span(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kWindow = 160;
  std::vector<bool> loud;
  for (std::size_t i = 0; i + kWindow <= samples.size(); i += kWindow) {
    double sum = 0;
    for (std::size_t k = i; k < i + kWindow; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    loud.push_back(std::sqrt(sum / kWindow) > 2000.0);
  }
  auto first = std::find(loud.begin(), loud.end(), true);
  if (first == loud.end()) return std::nullopt;
  auto last = std::find(loud.rbegin(), loud.rend(), true);
  ToneSpan span{static_cast<std::size_t>(first - loud.begin()), static_cast<std::size_t>(loud.rend() - last - 1), 0};
  span.quiet_inside = static_cast<std::size_t>(std::count(first, last.base(), false));
  return span;
}

// The capture never waits for the recogniser: recorded beside background recognisers that
// keep every processor busy at their idle scheduling (as the transcription during a
// recording runs them), a continuous tone lasts in the recording as long as in parec's
// recording of the same speaker, with no sample of it lost.
TEST(CommandsPulseRecording, commands_capture_beside_busy_background_recognisers_loses_no_samples) {
  REQUIRE_PULSE();
  ScopedEnv env;
  CommandHarness h;
  env.set("FAKE_WHISPER_CPU_MS_PER_SEC", "200");  // a five-minute chunk: a minute of processor time
  env.unset("FAKE_WHISPER_SCRIPT");
  fs::create_symlink(FAKE_WHISPER_CLI, h.data_dir() / "bin" / "whisper-cli");
  write_file(h.data_dir() / "models" / "ggml-small.en-q5_1.bin", "model");

  // As many background recognisers as there are processors, each on its own chunk.
  auto busy = std::make_shared<common::RunStop>();
  std::vector<std::thread> recognisers;
  const unsigned count = std::max(2u, processors::usable());
  for (unsigned i = 0; i < count; ++i) {
    const auto chunk = write_wav(h.tmp.path() / fmt::format("busy_{}.wav", i), 300.0);
    recognisers.emplace_back([&, chunk, i] {
      common::InRun in(busy);
      transcription::WhisperEngine engine(h.data_dir() / "models", h.data_dir() / "bin");
      transcription::WhisperRequest request{chunk, std::string("en"), std::nullopt, std::nullopt,
                                            records::WhisperModel::SmallEn};
      request.threads = 1;
      request.background = true;
      (void)transcription::run_whisper_cli(engine, std::move(request));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const fs::path reference = h.tmp.path() / "parec.raw";
  pid_t parec = spawn({"parec", "--device=tw_speaker.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                       "--latency-msec=20", reference.string()});
  ASSERT_GT(parec, 0);
  const std::string name = "meeting_busy.wav";
  h.ok("start_capture",
       {{"config", {{"outputPath", name}, {"enableVad", true}, {"vadThreshold", 0.5}, {"source", "both"}}}});
  ASSERT_TRUE(wait_for_recorded_audio(h.data_dir() / "audio" / name));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto tone = make_tone(h.tmp.path(), "tone.wav", 48000, 2, 1000, 8.0);
  EXPECT_EQ(wait_for(spawn({"paplay", tone.string()})), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  h.ok("stop_capture");
  ::kill(parec, SIGTERM);
  (void)wait_for(parec);
  platform::stop_run(*busy);
  busy->request();
  for (auto& t : recognisers) t.join();

  auto lb = read_wav(h.data_dir() / "audio" / "meeting_busy_lb.wav");
  ASSERT_TRUE(lb);
  std::vector<std::int16_t> heard;
  {
    std::ifstream in(reference, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      heard.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  const auto recorded = tone_span(lb->samples);
  const auto alongside = tone_span(heard);
  ASSERT_TRUE(recorded && alongside);
  std::cout << "[figure] tone in the recording " << recorded->secs() << " s, in parec's " << alongside->secs()
            << " s; quiet windows inside it " << recorded->quiet_inside << "\n";
  EXPECT_EQ(recorded->quiet_inside, 0u) << "samples of the tone were lost";
  EXPECT_NEAR(recorded->secs(), alongside->secs(), 0.02);
  EXPECT_NEAR(recorded->secs(), 8.0, 0.05);
}

}  // namespace
}  // namespace tw::test
