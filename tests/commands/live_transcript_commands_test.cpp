// The transcript made during a recording, through the commands on the fake audio backend's
// virtual clock: the user's recording is transcribed chunk by chunk as it grows and the page
// learns how far ("live-transcript"), the processing after the stop makes only the last
// chunk and stores what it stores alone; a warm-up is never transcribed, and the quit
// leaves nothing of it.
#include "audio/session.hpp"
#include "common/live_results.hpp"
#include "common/quit.hpp"
#include "pipeline/flows.hpp"
#include "pipeline/live_transcript.hpp"
#include "storage/meetings.hpp"
#include "platform/audio/fake_backend.hpp"
#include "support/command_harness.hpp"
#include "support/fake_whisper_runs.hpp"
#include "support/scoped_env.hpp"
#include "transcription/whisper_cli.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::test {
namespace {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;
using namespace std::chrono_literals;

// Seven minutes: chunk 0 (0–300 s) ends during the recording, chunk 1 (270–420 s) with it.
constexpr int kRecordingMs = 420'000;

// A device of `channels` at `rate` that delivers a constant `value` for `total_ms`.
pa::FakeDevice steady_device(std::string name, std::uint16_t channels, std::uint32_t rate, float value, int total_ms) {
  pa::FakeDevice d;
  d.name = std::move(name);
  d.config = pa::StreamConfig{channels, rate, "f32", 0};
  const std::size_t per_block = static_cast<std::size_t>(rate) / 100 * channels;
  d.generator_period = std::chrono::milliseconds(10);
  d.generator = [per_block, blocks = total_ms / 10, value](std::uint64_t i, std::vector<float>& out) {
    if (i >= static_cast<std::uint64_t>(blocks)) return false;
    out.assign(per_block, value);
    return true;
  };
  return d;
}

class LiveTranscriptCommands : public ::testing::Test {
 protected:
  LiveTranscriptCommands()
      : h(CommandHarness::Options{true, [this](core::AppState& st) {
              auto* b = backend.get();
              st.recorder.options.env = audio::CaptureEnv{backend, [b] { return b->now(); },
                                                         [b](std::chrono::milliseconds d) { b->sleep(d); }, {}};
            }}) {
    backend->input = steady_device("mic", 1, 16000, 0.25f, kRecordingMs + 5000);
    backend->output = steady_device("speaker", 2, 48000, 0.2f, kRecordingMs + 5000);
    env.set("FAKE_WHISPER_LOG", (h.tmp.path() / "whisper_runs.jsonl").string());
    env.unset("FAKE_WHISPER_MODE");
    env.unset("FAKE_WHISPER_SCRIPT");
    env.unset("FAKE_WHISPER_CPU_MS_PER_SEC");
    env.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
    fs::create_directories(h.data_dir() / "audio");
    fs::create_symlink(FAKE_WHISPER_CLI, h.data_dir() / "bin" / "whisper-cli");
    std::ofstream(h.data_dir() / "models" / "ggml-small.en-q5_1.bin") << "model";
  }
  ~LiveTranscriptCommands() override { (void)audio::stop_capture_session(h.state->recorder.session()); }

  fs::path audio(const std::string& name) { return h.data_dir() / "audio" / name; }
  std::vector<std::string> runs_since(std::size_t from) {
    std::vector<std::string> files;
    const auto runs = read_whisper_runs(h.tmp.path() / "whisper_runs.jsonl");
    for (std::size_t i = from; i < runs.size(); ++i) files.push_back(runs[i].file);
    return files;
  }
  void wait_until_recorded() {
    while (backend->elapsed() < std::chrono::milliseconds(kRecordingMs)) std::this_thread::sleep_for(5ms);
  }
  // The stored transcript, all of it.
  std::string stored(int64_t id) {
    auto detail = storage::get_meeting_detail(*h.state->db, id);
    if (!detail || !detail->transcript) return "none";
    return detail->transcript->content + "\n" + records::serialize_transcript_segments(detail->transcript->segments);
  }
  std::string process(int64_t id) {
    auto result = pipeline::process_meeting_flow(*h.state, id, [](records::ProcessingProgress) {});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return stored(id);
  }

  std::shared_ptr<pa::FakeBackend> backend = std::make_shared<pa::FakeBackend>();
  CommandHarness h;
  ScopedEnv env;
};

nlohmann::json config(const std::string& output_path) {
  return {{"config", {{"outputPath", output_path}, {"enableVad", true}, {"vadThreshold", 0.5}, {"source", "both"}}}};
}

TEST_F(LiveTranscriptCommands, commands_recording_is_transcribed_as_it_grows_and_after_the_stop_only_the_rest) {
  h.ok("start_capture", config("meeting_1714644000000.wav"));
  wait_until_recorded();
  auto told = h.wait_for_event("live-transcript", 180s);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->payload, nlohmann::json({{"transcribedToSecs", 300.0}}));
  EXPECT_EQ(runs_since(0), (std::vector<std::string>{"chunk_0.wav"}));
  // A page opened now learns it from the health.
  EXPECT_EQ(h.ok("get_capture_health")["transcribedToSecs"], 300.0);

  auto result = h.ok("stop_capture");
  const int64_t id = result["meetingId"].get<int64_t>();
  EXPECT_EQ(h.ok("get_capture_health").count("transcribedToSecs"), 0u);
  const std::string with_live = process(id);
  EXPECT_EQ(runs_since(1), (std::vector<std::string>{"chunk_1.wav"}));
  EXPECT_FALSE(live_results::folder_of(audio("meeting_1714644000000.wav")));
  // Processed again with nothing made before: the same transcript.
  EXPECT_EQ(with_live, process(id));
  EXPECT_EQ(runs_since(2), (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav"}));
}

TEST_F(LiveTranscriptCommands, commands_the_stop_ends_a_chunk_still_being_transcribed) {
  // Chunk 1 (270–570 s) takes long: the recording stops while it runs.
  backend->input = steady_device("mic", 1, 16000, 0.25f, 620'000);
  backend->output = steady_device("speaker", 2, 48000, 0.2f, 620'000);
  const auto script = h.tmp.path() / "whisper_script.json";
  std::ofstream(script) << nlohmann::json({{"chunk_1.wav", {{"mode", "sleep"}}}}).dump();
  env.set("FAKE_WHISPER_SCRIPT", script.string());
  env.set("FAKE_WHISPER_SLEEP_MS", "60000");
  h.ok("start_capture", config("meeting_1714644000003.wav"));
  // A sanitized build on a loaded machine records the fake devices' 570 s slowly.
  ASSERT_TRUE(h.wait_for_event("live-transcript", 180s));
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (transcription::whisper_child_pids().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(transcription::whisper_child_pids().empty()) << "chunk 1 runs";
  const auto stopped = std::chrono::steady_clock::now();
  h.ok("stop_capture");
  while (!transcription::whisper_child_pids().empty() && std::chrono::steady_clock::now() < stopped + 10s)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(transcription::whisper_child_pids().empty()) << "the chunk's run ended with the recording";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  // Only chunk 0 was kept; nothing of chunk 1.
  const auto folder = live_results::folder_of(audio("meeting_1714644000003.wav"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);
}

TEST_F(LiveTranscriptCommands, commands_a_warm_up_is_never_transcribed_and_its_false_alarm_leaves_nothing) {
  records::CaptureConfig c;
  c.output_path = audio("meeting_1714644000001.wav").string();
  ASSERT_TRUE(h.state->recorder.start_automatic(c, "Zoom", 4242, true));
  pipeline::start_live_transcription(*h.app);
  wait_until_recorded();
  std::this_thread::sleep_for(3s);  // three rounds of the background work
  EXPECT_TRUE(runs_since(0).empty());
  h.state->recorder.cancel_warmup("Zoom", "the meeting never began");
  EXPECT_FALSE(live_results::folder_of(c.output_path));
  EXPECT_TRUE(h.events("live-transcript").empty());
}

TEST_F(LiveTranscriptCommands, commands_the_quit_leaves_nothing_of_a_recordings_chunks) {
  h.ok("start_capture", config("meeting_1714644000002.wav"));
  wait_until_recorded();
  ASSERT_TRUE(h.wait_for_event("live-transcript", 180s));
  const auto folder = live_results::folder_of(audio("meeting_1714644000002.wav"));
  ASSERT_TRUE(folder && fs::exists(*folder));
  common::request_quit();  // for good: this test's process ends after it
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(*folder) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(live_results::folder_of(audio("meeting_1714644000002.wav")));
}

}  // namespace
}  // namespace tw::test
