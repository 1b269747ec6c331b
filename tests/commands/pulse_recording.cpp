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
  {
    pa::PulseBackend probe;
    if (!probe.server_reachable()) {
      if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable";
      GTEST_SKIP() << "no PulseAudio server reachable";
    }
  }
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

}  // namespace
}  // namespace tw::test
