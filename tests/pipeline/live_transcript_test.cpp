// The transcript made while a recording grows: the processing after the stop takes the
// chunks made during the recording only where its own run would be the same, so its
// transcript is the one it makes alone (also when a chunk failed during the recording and
// when the settings changed in the middle); the kept chunks go with a discard, a false
// alarm, a stop before they were kept and the quit.
#include "pipeline/live_transcript.hpp"
#include "pipeline/steps.hpp"
#include "pipeline/flow_fixture.hpp"
#include "common/live_results.hpp"
#include "common/processors.hpp"
#include "common/quit.hpp"
#include "common/scratch.hpp"
#include "common/text.hpp"
#include "summary/local_llm.hpp"
#include "recorder/recorder.hpp"
#include "recording_files/recording_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tw::test {
namespace {

using pipeline::LiveRecap;
using pipeline::LiveTranscript;

// A recording being written as the capture writes it: sizes 0 in its header until the stop.
class GrowingRecording {
 public:
  explicit GrowingRecording(fs::path path) : path_(std::move(path)) {
    std::ofstream(path_, std::ios::binary) << wav_header(WavLayout{}, 0, kUnfinishedSizes);
  }
  // Appends samples up to `secs` of recording (a square wave that changes with time).
  void grow_to(double secs) {
    const uint64_t until = sample_count(secs);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    for (; samples_ < until; ++samples_) {
      const auto v = static_cast<uint16_t>(square_wave(samples_, static_cast<int16_t>(1000 + samples_ / 160000)));
      out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8));
    }
  }
  // The stop: the header's sizes written.
  void stop() {
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    const std::string header = wav_header(WavLayout{}, samples_ * 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  uint64_t samples_ = 0;
};

// Everything of a transcript that reaches the stored meeting, with every time in full.
std::string everything(const transcription::TranscriptionResult& r) {
  std::string out = fmt::format("{}|{}|{:a}\n", r.language, r.text, r.audio_secs.value_or(-1.0));
  for (const auto& s : r.segments) out += fmt::format("S {:a} {:a} {} {}\n", s.start_secs, s.end_secs, s.text, s.speaker_label);
  for (const auto& t : r.timed_segments) {
    out += fmt::format("T {:a} {:a}", t.start_secs, t.end_secs);
    for (const auto& tok : t.tokens) out += fmt::format(" [{} {:a} {:a}]", tok.text, tok.start_secs, tok.end_secs);
    out += "\n";
  }
  for (const auto& m : r.markers) out += fmt::format("M {:a} {:a} {} {}\n", m.start_secs, m.end_secs, m.opening, m.closing);
  return out;
}

class LiveTranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.install_whisper();
    f.install_model();
    scratch_ = f.tmp().path() / "tmp";
    fs::create_directories(scratch_);
    f.env().set("TMPDIR", scratch_.string());
    // Each chunk says something of its own, so that the carried-over prompts differ.
    nlohmann::json script = nlohmann::json::object();
    for (int i = 0; i < 4; ++i)
      script[fmt::format("chunk_{}.wav", i)] = {{"texts", {fmt::format("Chunk {} opens here.", i), "Then it goes on."}}};
    script_ = script;
    f.script_whisper(script_);
  }

  records::AppSettings settings() {
    auto s = storage::load_settings(f.db());
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  // The local step after the stop, as the processing runs it.
  transcription::TranscriptionResult process(const fs::path& audio) {
    const records::AppSettings s = settings();
    transcription::WhisperEngine engine(f.models(), f.bin());
    const int64_t id = f.add_meeting(audio);
    auto cb = f.recorder();
    auto r = pipeline::local_whisper_step(engine, f.db(), audio, s, pipeline::full_requested_language(s), id, false,
                                          core::PipelineProgress(&cb, id), 5);
    EXPECT_TRUE(r.has_value() && r->result.has_value());
    if (!r || !r->result) return {};
    return std::move(*r->result);
  }

  // Grows the recording to `secs`, transcribing what is ready as it goes.
  void record_to(GrowingRecording& rec, LiveTranscript& live, double secs) {
    for (double at = 60.0; at <= secs; at += 60.0) {
      rec.grow_to(at);
      while (live.advance(engine_, settings(), 1) == LiveTranscript::Step::Transcribed) {
      }
    }
    rec.grow_to(secs);
    while (live.advance(engine_, settings(), 1) == LiveTranscript::Step::Transcribed) {
    }
  }

  std::vector<std::string> run_files_since(std::size_t from) const {
    std::vector<std::string> files;
    const auto runs = f.whisper_runs();
    for (std::size_t i = from; i < runs.size(); ++i) files.push_back(runs[i].file);
    return files;
  }

  FlowFixture f;
  fs::path scratch_;
  nlohmann::json script_;
  transcription::WhisperEngine engine_{f.models(), f.bin()};
};

// 16 minutes: chunks at 0, 270, 540 and 810 s; the first three end before the recording does.
constexpr double kRecordingSecs = 960.0;

TEST_F(LiveTranscriptTest, live_chunks_give_the_after_stop_transcript_and_only_the_rest_is_made_after_the_stop) {
  struct Case {
    uint8_t parallel;
    std::vector<std::string> after_stop;
  };
  // With two recognisers at once, chunks 2 and 3 share the carry-over of chunk 1.
  for (const Case& c : {Case{1, {"chunk_3.wav"}}, Case{2, {"chunk_3.wav"}}}) {
    SCOPED_TRACE(static_cast<int>(c.parallel));
    f.update_settings([&](records::AppSettings& s) { s.parallel_chunks = c.parallel; });
    GrowingRecording rec(f.audio(fmt::format("meeting_p{}.wav", c.parallel)));
    live_results::open(rec.path());
    LiveTranscript live(rec.path());
    const std::size_t at_start = f.whisper_runs().size();
    record_to(rec, live, kRecordingSecs);
    EXPECT_DOUBLE_EQ(live.transcribed_to_secs(), 840.0);
    EXPECT_EQ(run_files_since(at_start), (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav", "chunk_2.wav"}));
    live_results::close(rec.path());
    rec.stop();

    const std::size_t before = f.whisper_runs().size();
    const auto with_live = process(rec.path());
    EXPECT_EQ(run_files_since(before), c.after_stop);
    EXPECT_FALSE(live_results::folder_of(rec.path())) << "the kept chunks go with the run";
    // The same recording processed with nothing made before it.
    const auto alone = process(rec.path());
    EXPECT_EQ(everything(with_live), everything(alone));
    EXPECT_NE(with_live.text.find("Chunk 2 opens here."), std::string::npos);
  }
}

TEST_F(LiveTranscriptTest, live_chunk_that_fails_during_the_recording_is_made_after_the_stop) {
  auto failing = script_;
  failing["chunk_1.wav"] = {{"mode", "fail"}};
  f.script_whisper(failing);
  GrowingRecording rec(f.audio("meeting.wav"));
  live_results::open(rec.path());
  LiveTranscript live(rec.path());
  record_to(rec, live, kRecordingSecs);
  // Chunk 0 alone was made: chunk 1 failed twice, and the chunks after it carry its text.
  EXPECT_DOUBLE_EQ(live.transcribed_to_secs(), 300.0);
  live_results::close(rec.path());
  rec.stop();
  f.script_whisper(script_);

  const std::size_t before = f.whisper_runs().size();
  const auto with_live = process(rec.path());
  EXPECT_EQ(run_files_since(before), (std::vector<std::string>{"chunk_1.wav", "chunk_2.wav", "chunk_3.wav"}));
  EXPECT_EQ(everything(with_live), everything(process(rec.path())));
  EXPECT_EQ(with_live.text.find("could not be transcribed"), std::string::npos);
}

TEST_F(LiveTranscriptTest, live_chunks_made_before_a_settings_change_are_never_taken) {
  GrowingRecording rec(f.audio("meeting.wav"));
  live_results::open(rec.path());
  LiveTranscript live(rec.path());
  record_to(rec, live, 600.0);
  EXPECT_DOUBLE_EQ(live.transcribed_to_secs(), 570.0);
  // A prompt of the user's own, set after two chunks were made: they no longer match.
  f.update_settings([](records::AppSettings& s) { s.whisper_prompt = "Names: Oduya, Kristensen."; });
  rec.grow_to(kRecordingSecs);
  live_results::close(rec.path());
  rec.stop();

  const std::size_t before = f.whisper_runs().size();
  const auto with_live = process(rec.path());
  EXPECT_EQ(run_files_since(before),
            (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav", "chunk_2.wav", "chunk_3.wav"}));
  EXPECT_NE(f.whisper_runs().back().prompt.find("Oduya"), std::string::npos);
  EXPECT_EQ(everything(with_live), everything(process(rec.path())));
}

TEST_F(LiveTranscriptTest, live_chunks_begin_again_when_the_settings_change_during_the_recording) {
  GrowingRecording rec(f.audio("meeting.wav"));
  live_results::open(rec.path());
  LiveTranscript live(rec.path());
  record_to(rec, live, 600.0);
  f.update_settings([](records::AppSettings& s) { s.language_mode = records::LanguageMode::Multilingual; });
  f.install_model("ggml-small-q5_1.bin");
  record_to(rec, live, kRecordingSecs);
  EXPECT_DOUBLE_EQ(live.transcribed_to_secs(), 840.0);
  live_results::close(rec.path());
  rec.stop();
  const std::size_t before = f.whisper_runs().size();
  const auto with_live = process(rec.path());
  EXPECT_EQ(run_files_since(before), (std::vector<std::string>{"chunk_3.wav"}));
  EXPECT_EQ(f.whisper_runs().back().language, "auto");
  EXPECT_EQ(everything(with_live), everything(process(rec.path())));
}

// What is kept for a recording, and whether its folder is still on disk.
bool kept_on_disk(const fs::path& recording) {
  auto folder = live_results::folder_of(recording);
  return folder && fs::exists(*folder) && !fs::is_empty(*folder);
}

TEST_F(LiveTranscriptTest, live_chunks_go_with_a_discard_a_false_alarm_a_stop_and_the_quit) {
  // As in the program: temporary files go in its own scratch root.
  scratch::open_root(f.data_dir());
  auto made = [&](const std::string& name) {
    auto rec = std::make_unique<GrowingRecording>(f.audio(name));
    live_results::open(rec->path());
    LiveTranscript live(rec->path());
    record_to(*rec, live, 600.0);
    EXPECT_TRUE(kept_on_disk(rec->path())) << name;
    return rec;
  };
  // A recording whose files are removed (an empty or short false alarm, a deleted meeting).
  auto removed = made("removed.wav");
  recording_files::remove_recording(removed->path(), recording_files::Removal::FalseAlarm);
  EXPECT_FALSE(live_results::folder_of(removed->path()));
  // A false alarm too long to delete keeps its files, never what was made from them.
  auto false_alarm = made("false_alarm.wav");
  recorder::discard_false_alarm(false_alarm->path(), "the other side never spoke");
  EXPECT_TRUE(fs::exists(false_alarm->path()));
  EXPECT_FALSE(live_results::folder_of(false_alarm->path()));

  // A chunk that ends after its recording stopped is not kept.
  GrowingRecording stopped(f.audio("stopped.wav"));
  live_results::open(stopped.path());
  LiveTranscript late(stopped.path());
  stopped.grow_to(400.0);
  live_results::close(stopped.path());
  EXPECT_EQ(late.advance(engine_, settings(), 1), LiveTranscript::Step::Failed);
  EXPECT_FALSE(live_results::folder_of(stopped.path()));

  // The quit removes the scratch root with what is kept, and nothing is kept after it.
  auto quitting = made("quitting.wav");
  const auto folder = *live_results::folder_of(quitting->path());
  LiveTranscript after(quitting->path());
  common::request_quit();  // for good: this test's process ends after it
  scratch::remove_root();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(after.advance(engine_, settings(), 1), LiveTranscript::Step::Transcribed);
  EXPECT_FALSE(kept_on_disk(quitting->path()));
  EXPECT_FALSE(fs::exists(scratch::root_for(f.data_dir())));
}

// The local recap of a recording made in parts while it is recorded: the recap after the
// stop takes a part's answer only where its own run is the same, so it is the recap it makes
// alone; what was kept goes with the run, a discard and the quit.
class LiveRecapTest : public LiveTranscriptTest {
 protected:
  void SetUp() override {
    LiveTranscriptTest::SetUp();
    // Every ten seconds a line of its own, some with an action item, so that each part's
    // recap says something of its own.
    nlohmann::json script = nlohmann::json::object();
    for (int i = 0; i < 4; ++i) {
      nlohmann::json texts = nlohmann::json::array();
      for (int k = 0; k < 30; ++k) {
        texts.push_back(k % 5 == 0 ? fmt::format("In chunk {} line {} we agree: TODO follow up item {}.", i, k, 10 * i + k)
                                   : fmt::format("Chunk {} line {} talks about topic number {}.", i, k, 10 * i + k));
      }
      script[fmt::format("chunk_{}.wav", i)] = {{"texts", texts}};
    }
    f.script_whisper(script);
    fs::copy_file(FAKE_LLAMA_CLI, f.bin() / "llama-cli");
    write_file(f.models() / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name), "model");
    write_file(f.bin() / "llama_mode", "echo");
    f.update_settings([](records::AppSettings& s) { s.summary_mode = records::SummaryMode::LlmLocal; });
    options_.local_recap.max_context_tokens = kContext;
  }

  // Recaps ahead every part that is ready.
  void recap_ahead(LiveRecap& recap, const LiveTranscript& live, const summary::LocalRecapOptions& options) {
    recap.refresh(live, f.data_dir(), f.db(), settings());
    while (recap.advance(f.data_dir(), settings(), options, 1) == summary::AheadStep::Ran) {
    }
  }

  std::size_t llama_runs() const {
    const std::string runs = read_file(f.bin() / "llama_runs.jsonl");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // The stored recap, every field.
  std::string processed_recap(int64_t id) {
    auto made = pipeline::process_meeting_flow(f.state(), id, f.recorder(), options_);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (!made || !made->recap) return "none";
    const auto& r = *made->recap;
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.summary.value_or("-"), text::join(r.key_points, "|"),
                       text::join(r.action_items, "|"), text::join(r.decisions, "|"),
                       text::join(r.open_questions, "|"), r.source);
  }

  static constexpr uint32_t kContext = 2048;
  pipeline::FlowOptions options_;
};


TEST_F(LiveRecapTest, live_recap_parts_give_the_after_stop_recap_and_are_made_again_where_their_run_changed) {
  struct Case {
    std::string name;
    std::function<void()> change_after_recording;  // before the stop's processing
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same settings", [] {}, true},
      {"another persona", [&] { f.update_settings([](records::AppSettings& s) { s.persona = records::PersonaId::Sales; }); }, false},
      {"a smaller context", [&] { options_.local_recap.max_context_tokens = kContext - 256; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.update_settings([](records::AppSettings& s) { s.persona = records::PersonaId::General; });
    options_.local_recap.max_context_tokens = kContext;
    GrowingRecording rec(f.audio(fmt::format("meeting_{}.wav", c.name.size())));
    live_results::open(rec.path());
    LiveTranscript live(rec.path());
    LiveRecap recap(rec.path());
    // Part of the way, then to the end: the parts made at first stay of use.
    record_to(rec, live, 600.0);
    recap_ahead(recap, live, options_.local_recap);
    record_to(rec, live, kRecordingSecs);
    recap_ahead(recap, live, options_.local_recap);
    const std::size_t ahead = llama_runs();
    ASSERT_GE(ahead, 2u) << "parts were recapped during the recording";
    live_results::close(rec.path());
    rec.stop();
    c.change_after_recording();

    const int64_t id = f.add_meeting(rec.path());
    const std::string with_live = processed_recap(id);
    const std::size_t after_stop = llama_runs() - ahead;
    EXPECT_FALSE(live_results::folder_of(rec.path())) << "what was kept goes with the run";
    // The same meeting recapped with nothing made before.
    const std::string alone = processed_recap(id);
    const std::size_t alone_runs = llama_runs() - ahead - after_stop;
    EXPECT_EQ(with_live, alone);
    EXPECT_NE(with_live.find("follow up item 45"), std::string::npos) << with_live;
    if (c.reused) EXPECT_EQ(after_stop + ahead, alone_runs) << "only the rest and the join after the stop";
    else EXPECT_EQ(after_stop, alone_runs) << "no part's run was the same";
    fs::remove(f.bin() / "llama_runs.jsonl");
  }
}

TEST_F(LiveRecapTest, live_recap_parts_go_with_a_discard_and_the_quit) {
  scratch::open_root(f.data_dir());
  auto made = [&](const std::string& name) {
    auto rec = std::make_unique<GrowingRecording>(f.audio(name));
    live_results::open(rec->path());
    LiveTranscript live(rec->path());
    LiveRecap recap(rec->path());
    record_to(*rec, live, kRecordingSecs);
    live_results::forget_kind(rec->path(), pipeline::kChunkResultKind);
    recap_ahead(recap, live, options_.local_recap);
    EXPECT_TRUE(kept_on_disk(rec->path())) << name << ": part recaps are kept";
    return rec;
  };
  auto removed = made("removed.wav");
  recording_files::remove_recording(removed->path(), recording_files::Removal::FalseAlarm);
  EXPECT_FALSE(live_results::folder_of(removed->path()));

  // The quit: nothing kept stays, and no part is recapped after it.
  auto quitting = made("quitting.wav");
  const auto folder = *live_results::folder_of(quitting->path());
  LiveTranscript live(quitting->path());
  common::request_quit();  // for good: this test's process ends after it
  scratch::remove_root();
  EXPECT_FALSE(fs::exists(folder));
  LiveRecap after(quitting->path());
  recap_ahead(after, live, options_.local_recap);
  EXPECT_FALSE(kept_on_disk(quitting->path()));
}

TEST(LiveTranscriptThreads, background_recogniser_gets_at_most_half_the_processors) {
  const unsigned threads = pipeline::background_recogniser_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, std::max(1u, processors::usable() / 2));
}

}  // namespace
}  // namespace tw::test
