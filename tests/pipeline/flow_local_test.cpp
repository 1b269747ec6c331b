// The local transcription step with the fake recogniser: one piece or chunks at the
// 360-second boundary, batches per parallelChunks with at most four recognisers at once,
// the carry-over prompt, low-confidence markers, chunk failures, the no-model path and the
// scratch folder; the prompt cut.
#include "pipeline/steps.hpp"
#include "pipeline/flow_fixture.hpp"
#include "storage/meetings.hpp"
#include "common/disk_room.hpp"
#include "common/scratch.hpp"
#include "common/text.hpp"
#include "support/audio_files.hpp"
#include "support/foreign_audio.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tw::test {
namespace {

using pipeline::local_whisper_step;
using pipeline::LocalTranscription;

class PipelineLocalStep : public ::testing::Test {
 protected:
  void SetUp() override {
    f.install_whisper();
    f.install_model();
    scratch_ = f.tmp().path() / "tmp";
    fs::create_directories(scratch_);
    f.env().set("TMPDIR", scratch_.string());
  }

  std::expected<LocalTranscription, records::PipelineError> run(const fs::path& audio, uint8_t parallel = 1,
                                                                 bool fallback = false) {
    records::AppSettings settings;
    settings.parallel_chunks = parallel;
    transcription::WhisperEngine engine(f.models(), f.bin());
    const int64_t id = f.add_meeting(audio);
    f.clear_progress();
    auto cb = f.recorder();
    return local_whisper_step(engine, f.db(), audio, settings, std::string("en"), id, fallback,
                              core::PipelineProgress(&cb, id), 5);
  }

  std::vector<std::string> run_files() const {
    std::vector<std::string> files;
    for (const auto& r : f.whisper_runs()) files.push_back(r.file);
    return files;
  }
  bool scratch_empty() const { return fs::is_empty(scratch_); }

  FlowFixture f;
  fs::path scratch_;
};

TEST_F(PipelineLocalStep, pipeline_local_359_seconds_in_one_piece_360_in_chunks) {
  const auto short_file = f.audio("short.wav");
  write_wav(short_file, 359.0);
  auto one = run(short_file);
  ASSERT_TRUE(one.has_value() && one->result.has_value());
  EXPECT_EQ(run_files(), (std::vector<std::string>{"short.wav"}));
  EXPECT_EQ(f.progress_lines(), (std::vector<std::string>{"transcribing|1|5|Transcribing audio locally..."}));

  const auto long_file = f.audio("long.wav");
  write_wav(long_file, 360.0);
  auto two = run(long_file);
  ASSERT_TRUE(two.has_value() && two->result.has_value());
  EXPECT_EQ(run_files(), (std::vector<std::string>{"short.wav", "chunk_0.wav", "chunk_1.wav"}));
  // Merged on the recording's time line: the last segment ends at the end of the file.
  EXPECT_DOUBLE_EQ(two->result->segments.back().end_secs, 360.0);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(PipelineLocalStep, pipeline_local_batches_follow_parallel_chunks_with_at_most_four_at_once) {
  const auto file = f.audio("five_chunks.wav");
  write_wav(file, 1200.0);  // five chunks
  // Each run of a batch waits until the whole batch is under way, so the runs overlap as the
  // step starts them however slowly a loaded machine does; a run outside its batch (a
  // fifth at once, or batches not run together) shows in the count.
  f.env().set("FAKE_WHISPER_GATHER_DIR", (f.tmp().path() / "gather").string());
  struct Case {
    uint8_t parallel;
    std::vector<std::string> reports;
    std::size_t concurrent;
  };
  // Chunks of one batch gather in one group of the batch's size.
  auto gatherings = [](uint8_t parallel) {
    const int size = std::clamp<int>(parallel, 1, 4);
    nlohmann::json script = nlohmann::json::object();
    for (int i = 0; i < 5; ++i) {
      const int batch = i / size;
      const int in_batch = std::min(size, 5 - batch * size);
      script[fmt::format("chunk_{}.wav", i)] = {
          {"gather", {{"group", fmt::format("p{}_b{}", parallel, batch)}, {"count", in_batch}}}};
    }
    return script;
  };
  // Each report's numbers move on by the chunks already done: step 1 of 5 is 5 of 25 with five
  // chunks, and every finished chunk adds one, so a bar drawn from them moves towards step 2.
  const std::vector<Case> cases = {
      {0,
       {"5/25 Transcribing chunk 1 of 5 locally...", "6/25 Transcribing chunk 2 of 5 locally...",
        "7/25 Transcribing chunk 3 of 5 locally...", "8/25 Transcribing chunk 4 of 5 locally...",
        "9/25 Transcribing chunk 5 of 5 locally..."},
       1},
      {1,
       {"5/25 Transcribing chunk 1 of 5 locally...", "6/25 Transcribing chunk 2 of 5 locally...",
        "7/25 Transcribing chunk 3 of 5 locally...", "8/25 Transcribing chunk 4 of 5 locally...",
        "9/25 Transcribing chunk 5 of 5 locally..."},
       1},
      {3,
       {"5/25 Transcribing chunks 1-3 of 5 locally (3× parallel)...",
        "8/25 Transcribing chunks 4-5 of 5 locally (2× parallel)..."},
       3},
      {7,
       {"5/25 Transcribing chunks 1-4 of 5 locally (4× parallel)...",
        "9/25 Transcribing chunks 5-5 of 5 locally (1× parallel)..."},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.parallel));
    fs::remove(f.tmp().path() / "whisper_runs.jsonl");
    f.script_whisper(gatherings(c.parallel));
    auto r = run(file, c.parallel);
    ASSERT_TRUE(r.has_value() && r->result.has_value());
    std::vector<std::string> reports;
    for (const auto& p : f.progress())
      reports.push_back(fmt::format("{}/{} {}", p.step_number, p.total_steps, p.message));
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(f.whisper_runs().size(), 5u);
    EXPECT_EQ(max_concurrent(f.whisper_runs()), c.concurrent);
    EXPECT_DOUBLE_EQ(r->result->segments.back().end_secs, 1200.0);
  }
  EXPECT_TRUE(scratch_empty());
}

TEST_F(PipelineLocalStep, pipeline_local_weak_chunk_marked_in_stored_transcript_and_context_kept) {
  const auto file = f.audio("marked.wav");
  write_wav(file, 1200.0);
  // Three different sentences per chunk read as speech; one sentence over and over does not.
  auto speech = [](const std::string& word) {
    return nlohmann::json{{"texts",
                           {word + " opening remarks about the roadmap.", word + " second point on the launch.",
                            word + " third item covering staffing."}}};
  };
  f.script_whisper({{"chunk_0.wav", speech("alpha")},
                    {"chunk_1.wav", speech("bravo")},
                    {"chunk_2.wav", {{"texts", {"Right."}}}},
                    {"chunk_3.wav", speech("delta")}});
  LogCapture logs;
  auto r = run(file);
  ASSERT_TRUE(r.has_value() && r->result.has_value());
  auto warned = logs.find(log::Level::Warn, "Chunk 3 below quality threshold — kept with low-confidence marker");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("chunk"), "2");

  // The markers frame the span of chunk 2's kept segments; they stay beside the segments
  // (the save writes them in), so no segment text carries them yet.
  const auto& segs = r->result->segments;
  ASSERT_EQ(r->result->markers.size(), 1u);
  const auto& marker = r->result->markers[0];
  EXPECT_EQ(marker.opening,
            "\u26A0\uFE0F [Low-confidence transcription \u2014 quality score 0.00/1.00, please verify against audio]");
  EXPECT_EQ(marker.closing, "\u26A0\uFE0F [End low-confidence section]");
  for (const auto& seg : segs) {
    EXPECT_EQ(seg.text.find("low-confidence"), std::string::npos) << seg.text;
    EXPECT_EQ(seg.speaker_id, std::nullopt);
    const bool inside = seg.start_secs >= marker.start_secs && seg.end_secs <= marker.end_secs;
    EXPECT_EQ(inside, seg.text.find("Right.") != std::string::npos) << seg.start_secs << " " << seg.text;
  }
  EXPECT_EQ(r->result->text.find("\u26A0\uFE0F"), std::string::npos);

  // Each batch is primed with the last accepted chunk; the weak chunk renews nothing.
  const auto runs = f.whisper_runs();
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].prompt.find("alpha"), std::string::npos);
  EXPECT_NE(runs[1].prompt.find("alpha third item covering staffing."), std::string::npos) << runs[1].prompt;
  EXPECT_NE(runs[2].prompt.find("bravo"), std::string::npos) << runs[2].prompt;
  EXPECT_EQ(runs[2].prompt.find("alpha"), std::string::npos) << runs[2].prompt;
  EXPECT_EQ(runs[3].prompt, runs[2].prompt);
  EXPECT_NE(runs[4].prompt.find("delta"), std::string::npos) << runs[4].prompt;
  for (const auto& run : runs) EXPECT_LE(text::char_count(run.prompt), 900u);
}

TEST_F(PipelineLocalStep, pipeline_local_markers_reach_the_stored_transcript) {
  const auto file = f.audio("marked_full.wav");
  write_wav(file, 1200.0, 4000);
  f.script_whisper({{"chunk_2.wav", {{"texts", {"Right."}}}}});
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->transcript.has_value());
  EXPECT_NE(result->transcript->content.find("[Low-confidence transcription — quality score 0.00/1.00"),
            std::string::npos);
  EXPECT_NE(result->transcript->content.find("[End low-confidence section]"), std::string::npos);
}

TEST_F(PipelineLocalStep, pipeline_local_chunk_failures) {
  struct Case {
    std::string name;
    double secs;
    uint8_t parallel;
    std::string failing;
    std::vector<std::string> files;
    double last_end;  // end of the merged transcript
    std::optional<std::pair<double, double>> gap;  // the span marked missing
  };
  const std::vector<Case> cases = {
      // Chunk 3 of 6 fails: the others are still merged, and the part of chunk 3 that its
      // neighbours do not cover is marked missing.
      {"middle", 1500.0, 1, "chunk_3.wav",
       {"chunk_0.wav", "chunk_1.wav", "chunk_2.wav", "chunk_3.wav", "chunk_4.wav", "chunk_5.wav"}, 1500.0,
       std::pair{840.0, 1080.0}},
      // Chunk 0 fails: the whole file in one piece.
      {"first", 1500.0, 1, "chunk_0.wav", {"chunk_0.wav", "first.wav"}, 1500.0, std::nullopt},
      // Parallel batch 4-7, chunk 5 fails: 4, 6 and 7 are merged with the rest.
      {"batch", 2000.0, 4, "chunk_5.wav",
       {"chunk_0.wav", "chunk_1.wav", "chunk_2.wav", "chunk_3.wav", "chunk_4.wav", "chunk_5.wav", "chunk_6.wav",
        "chunk_7.wav"},
       2000.0, std::pair{1380.0, 1620.0}},
      // The last chunk fails: the gap runs to the end of the recording.
      {"last", 1200.0, 1, "chunk_4.wav", {"chunk_0.wav", "chunk_1.wav", "chunk_2.wav", "chunk_3.wav", "chunk_4.wav"},
       1110.0, std::pair{1110.0, 1200.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(f.tmp().path() / "whisper_runs.jsonl");
    const auto file = f.audio(c.name + ".wav");
    write_wav(file, c.secs);
    f.script_whisper({{c.failing, {{"mode", "fail"}}}});
    LogCapture logs;
    auto r = run(file, c.parallel);
    ASSERT_TRUE(r.has_value() && r->result.has_value());
    auto files = run_files();
    std::sort(files.begin(), files.end());
    auto expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    EXPECT_DOUBLE_EQ(r->result->segments.back().end_secs, c.last_end);
    ASSERT_EQ(logs.find(log::Level::Warn, "Chunk transcription failed").size(), 1u);
    if (c.gap) {
      ASSERT_EQ(r->result->markers.size(), 1u);
      const auto& m = r->result->markers[0];
      EXPECT_DOUBLE_EQ(m.start_secs, c.gap->first);
      EXPECT_DOUBLE_EQ(m.end_secs, c.gap->second);
      EXPECT_TRUE(m.closing.empty());
      EXPECT_TRUE(m.opening.starts_with(fmt::format("\u26A0\uFE0F [Transcription missing {} \u2014 chunk {} could not be transcribed: ",
                                                    pipeline::span_text(c.gap->first, c.gap->second),
                                                    c.failing.substr(6, 1)[0] - '0' + 1)))
          << m.opening;
      for (const auto& seg : r->result->segments)
        EXPECT_TRUE(seg.end_secs <= c.gap->first || seg.start_secs >= c.gap->second) << seg.start_secs;
    } else {
      EXPECT_TRUE(r->result->markers.empty());
    }
    EXPECT_TRUE(scratch_empty());
    fs::remove(file);
  }
}

// No folder for the chunk files: the step fails with the reason, and the recording is not
// sent whole to the recogniser instead.
TEST_F(PipelineLocalStep, pipeline_local_chunks_without_a_scratch_folder_fail_with_the_reason) {
  const auto file = f.audio("long.wav");
  write_wav(file, 400.0);
  f.env().set("TMPDIR", (f.tmp().path() / "gone").string());
  auto r = run(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "transcription");
  EXPECT_TRUE(r.error().message().find("Failed to create temp dir: ") != std::string::npos) << r.error().message();
  EXPECT_TRUE(f.whisper_runs().empty());
}

// The program's temporary folder removed while a chunk is recognised (a clean-up of the
// system's temporary folder): the folder is made again, the chunk whose files vanished is
// run once more, and the later chunks are written and transcribed as usual.
TEST_F(PipelineLocalStep, pipeline_local_scratch_folder_removed_under_a_run_is_made_again) {
  scratch::open_root(f.tmp().path() / "data");
  const auto root = scratch::current_root();
  ASSERT_EQ(root.parent_path(), scratch_);
  const auto flag = f.tmp().path() / "removed";
  f.script_whisper({{"chunk_1.wav", {{"remove", {{"path", root.string()}, {"once", flag.string()}}}}}});
  const auto file = f.audio("long.wav");
  write_wav(file, 600.0);  // three chunks
  for (uint8_t parallel : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "parallel " << int(parallel));
    fs::remove(flag);
    const auto runs_before = f.whisper_runs().size();
    auto r = run(file, parallel);
    ASSERT_TRUE(r.has_value() && r->result.has_value()) << (r ? r->failure.value_or("") : r.error().message());
    EXPECT_TRUE(fs::exists(flag));
    EXPECT_TRUE(r->result->markers.empty()) << r->result->markers[0].opening;
    EXPECT_DOUBLE_EQ(r->result->segments.back().end_secs, 600.0);
    std::vector<std::string> files;
    for (auto i = runs_before; i < f.whisper_runs().size(); ++i) files.push_back(f.whisper_runs()[i].file);
    EXPECT_EQ(std::count(files.begin(), files.end(), "chunk_1.wav"), 2);
    // Side by side, a neighbour whose output went with the folder is run again as well.
    if (parallel == 1) EXPECT_EQ(files, (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav", "chunk_1.wav", "chunk_2.wav"}));
  }
  scratch::remove_root();
}

// A plain temporary folder (no program root in it) removed while chunk 1 is recognised is
// made again, and the chunk is run once more: nothing of the recording goes missing.
TEST_F(PipelineLocalStep, pipeline_local_removed_temporary_folder_is_made_again) {
  const auto flag = f.tmp().path() / "removed";
  f.script_whisper({{"chunk_1.wav", {{"remove", {{"path", scratch_.string()}, {"once", flag.string()}}}}}});
  const auto file = f.tmp().path() / "long.wav";  // outside the folder that goes
  write_wav(file, 600.0);
  auto r = run(file);
  ASSERT_TRUE(r.has_value() && r->result.has_value()) << (r ? r->failure.value_or("") : r.error().message());
  EXPECT_TRUE(fs::exists(flag));
  EXPECT_TRUE(r->result->markers.empty()) << r->result->markers[0].opening;
  EXPECT_DOUBLE_EQ(r->result->segments.back().end_secs, 600.0);
  EXPECT_EQ(run_files(), (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav", "chunk_1.wav", "chunk_2.wav"}));
  EXPECT_TRUE(fs::is_directory(scratch_));
}

// Transcripts that cover a small share of a twenty-minute recording are never told as
// confident: four of five chunks lost (the gap named once, however the chunk spans overlap),
// or four chunks of non-speech markers that the clean-up drops. Four chunks of one repeated
// phrase, which the clean-up folds into one segment, fail the gate on what was said.
TEST_F(PipelineLocalStep, pipeline_local_transcript_of_a_small_share_of_the_recording_is_low) {
  const auto file = f.tmp().path() / "twenty.wav";
  write_wav(file, 1200.0, 4000);
  struct Case {
    std::string name;
    nlohmann::json later_chunks;
    std::string status;
    std::vector<std::string> message_parts;
  };
  const std::vector<Case> cases = {
      {"failed chunks", {{"mode", "fail"}}, "completed",
       {"Low confidence transcript (quality score 1.00): the transcript covers only 5:00 of the 20:00 recording (25%)",
        "Part of the recording is missing from the transcript: 5:00\u201320:00."}},
      {"marker chunks", {{"texts", {"[BLANK_AUDIO]"}}}, "completed",
       {"Low confidence transcript (quality score 1.00): the transcript covers only 5:00 of the 20:00 recording (25%)"}},
      {"looping chunks", {{"texts", {"Thank you."}}}, "transcription-failed", {"Quality score 0."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = nlohmann::json::object();
    for (int k = 1; k <= 4; ++k) script[fmt::format("chunk_{}.wav", k)] = c.later_chunks;
    f.script_whisper(script);
    const int64_t id = f.add_meeting(file);
    auto result = pipeline::process_meeting_flow(f.state(), id, {});
    auto after = storage::get_meeting_detail(f.db(), id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, c.status) << (result ? "" : result.error().message());
    EXPECT_NE(after->quality_tier, "high");
    ASSERT_TRUE(after->error_msg.has_value());
    for (const auto& part : c.message_parts) {
      EXPECT_NE(after->error_msg->find(part), std::string::npos) << *after->error_msg;
    }
  }
}

// M4A (AAC), WebM (Opus) and chained Ogg Opus imports are handed to the recogniser as the
// 16 kHz mono WAV of all their audio, the long one in chunks to its end; nothing is left in
// the temporary folder.
TEST_F(PipelineLocalStep, pipeline_local_transcribes_m4a_webm_and_chained_opus_whole) {
  const fs::path made = f.tmp().path() / "made";
  fs::create_directories(made);
  const auto b = read_file(foreign::tone(made / "b.opus", 48000, 4, "libopus", {}, 660));
  const auto chained = write_file(f.audio("chained.opus"), read_file(foreign::tone(made / "a.opus", 48000, 6, "libopus")) + b);
  struct Case {
    fs::path file;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {foreign::tone(f.audio("voice memo.m4a"), 44100, 9, "aac", {"-ac", "2"}), 1},
      {foreign::tone(f.audio("call.webm"), 48000, 9, "libopus"), 1},
      {chained, 1},
      {foreign::tone(f.audio("long talk.m4a"), 44100, 400, "aac"), 2},  // chunks of 0-300 s and 270-400 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const double expected = foreign::ffmpeg_secs(c.file);
    const auto before = f.whisper_runs().size();
    auto r = run(c.file);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->result.has_value()) << r->failure.value_or("");
    const auto runs = f.whisper_runs();
    ASSERT_EQ(runs.size() - before, c.runs);
    for (auto i = before; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].rate, 16000);
      EXPECT_EQ(runs[i].channels, 1);
    }
    if (c.runs == 1) EXPECT_NEAR(static_cast<double>(runs.back().samples) / 16000.0, expected, 0.05);
    // The fake's segments run to the end of what it was given.
    EXPECT_NEAR(r->result->segments.back().end_secs, expected, 0.05);
    EXPECT_TRUE(scratch_empty());
  }
  // One that does not decode (imported before imports were decoded) fails with the cause,
  // and the recogniser is not run on it.
  const auto before = f.whisper_runs().size();
  const auto broken = write_file(f.audio("broken.m4a"), std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) + std::string(64, '\0'));
  auto r = run(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().find("The recording cannot be read for transcription: its container is not one of "
                                       "WAV, MP3, Ogg, FLAC, M4A or WebM that can be read (") != std::string::npos)
      << r.error().message();
  EXPECT_EQ(f.whisper_runs().size(), before);
}

// A recording whose engine copy or chunk files the temporary folder has no room for is
// refused before anything is written there, with the size needed and the folder: neither
// a ten-hour FLAC of 130 KB (1.15 GB decoded, 1.28 GB more in chunk files) nor the chunk files of a seven-minute WAV on
// a folder of 8 MB fill it. A conversion leaves the reserve free as downloads do: a
// minute's FLAC (1.9 MB converted) that fits the 8 MB is refused all the same.
TEST_F(PipelineLocalStep, pipeline_local_refuses_what_the_temporary_folder_has_no_room_for) {
  SmallDisk disk(scratch_, 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small folder needs a tmpfs mount";
  const double free_mb = static_cast<double>(fs::space(scratch_).available) / 1e6;
  write_wav(f.audio("seven.wav"), 420.0);
  struct Case {
    fs::path file;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {make_silent_flac(f.audio("ten hours.flac"), 36000),
       fmt::format("Not enough free space to convert the recording for transcription: it needs 2431.7 MB with the "
                   "chunk files cut from it and 345.6 MB must stay free, but the temporary folder {} has {:.1f} MB "
                   "free.",
                   scratch_.string(), free_mb)},
      {make_tone(f.audio(""), "minute.flac", 44100, 2, 440, 60.0),
       fmt::format("Not enough free space to convert the recording for transcription: it needs 1.9 MB and "
                   "345.6 MB must stay free, but the temporary folder {} has {:.1f} MB free.",
                   scratch_.string(), free_mb)},
      {f.audio("seven.wav"), fmt::format("Not enough free space for the chunk files: they need 14.4 MB, the "
                                         "temporary folder {} has {:.1f} MB free",
                                         scratch_.string(), free_mb)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto r = run(c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, "transcription");
    EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
    EXPECT_TRUE(f.whisper_runs().empty());
    EXPECT_TRUE(scratch_empty());
  }
}

// The room asked for before a conversion includes the chunk files the run cuts from it: a
// 400 s FLAC whose 12.8 MB copy fits beside the reserve, but not with its 13.8 MB of chunk
// files, is refused before either is written, rather than converted and then refused.
TEST_F(PipelineLocalStep, pipeline_local_asks_room_for_the_copy_and_its_chunk_files_at_once) {
  const auto flac = make_tone(f.tmp().path(), "talk.flac", 44100, 1, 440, 400.0);
  const uint64_t room = tw::disk::kReserveBytes + (20u << 20);
  SmallDisk disk(scratch_, room);
  if (!disk.mounted()) GTEST_SKIP() << "a small folder needs a tmpfs mount";
  const double free_mb = static_cast<double>(fs::space(scratch_).available) / 1e6;
  auto r = run(flac);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(fmt::format(
                "Not enough free space to convert the recording for transcription: it needs 26.6 MB with the chunk "
                "files cut from it and 345.6 MB must stay free, but the temporary folder {} has {:.1f} MB free.",
                scratch_.string(), free_mb)),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(f.whisper_runs().empty());
  EXPECT_TRUE(scratch_empty());
}

// A conversion counts what the downloads and unpacking running now have claimed on the same
// disk: a minute's FLAC whose 1.9 MB copy fits beside the reserve alone is refused while a
// download holds a claim on the rest, and converted once that claim is gone.
TEST_F(PipelineLocalStep, pipeline_local_conversion_counts_what_running_downloads_claimed) {
  const auto flac = make_tone(f.tmp().path(), "minute.flac", 44100, 2, 440, 60.0);
  const uint64_t room = tw::disk::kReserveBytes + (20u << 20);
  SmallDisk disk(scratch_, room);
  if (!disk.mounted()) GTEST_SKIP() << "a small folder needs a tmpfs mount";
  const uint64_t free_now = fs::space(scratch_).available;
  {
    auto download = tw::disk::Claim::take(scratch_, free_now - tw::disk::kReserveBytes - (1u << 20));
    ASSERT_TRUE(download);
    auto r = run(flac);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("that other downloads and unpacking running now have claimed"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(f.whisper_runs().empty());
  }
  auto r = run(flac);
  ASSERT_TRUE(r.has_value() && r->result.has_value()) << (r ? r->failure.value_or("") : r.error().message());
}

// A failed later chunk in a full run: the rest of the recording is still transcribed, the
// gap is marked in the stored transcript and the completed meeting's message names it.
TEST_F(PipelineLocalStep, pipeline_local_failed_chunk_marked_in_transcript_and_named_in_message) {
  const auto file = f.audio("gap_full.wav");
  write_wav(file, 1200.0, 4000);
  f.script_whisper({{"chunk_3.wav", {{"mode", "fail"}}}});
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->error_msg,
            "Part of the recording is missing from the transcript: 14:00\u201318:00.");
  ASSERT_TRUE(result->transcript.has_value());
  const auto& t = *result->transcript;
  EXPECT_NE(t.content.find("\u26A0\uFE0F [Transcription missing 14:00\u201318:00 \u2014 chunk 4 could not be transcribed: "),
            std::string::npos)
      << t.content;
  ASSERT_FALSE(t.segments.empty());
  EXPECT_DOUBLE_EQ(t.segments.back().end_secs, 1200.0);
  // The marker opens the first segment after the gap.
  for (const auto& seg : t.segments) {
    if (seg.text.find("[Transcription missing") == std::string::npos) continue;
    EXPECT_DOUBLE_EQ(seg.start_secs, 1080.0);
  }
}

// On a two-source recording the markers go in after the speakers are assigned: a segment
// spoken half by each side is split at its words' times, and the markers stay with the
// words beside them instead of being shared out as words of their own (which gave the
// marker to one side and the speech of that time to the other).
TEST_F(PipelineLocalStep, pipeline_local_markers_go_in_after_speaker_assignment) {
  const auto file = f.audio("meeting_weak.wav");
  {
    // Turns of 10 s shifted by 5 s, so every 10-second segment is half You, half Remote.
    const std::size_t n = 740 * 16000;
    std::vector<int16_t> mic(n), lb(n), mix(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool mic_turn = ((i + 80000) / 160000) % 2 == 0;
      const int16_t wave = ((i / 20) % 2) ? 8000 : -8000;
      mic[i] = mic_turn ? wave : 0;
      lb[i] = mic_turn ? 0 : wave;
      mix[i] = wave;
    }
    write_samples(file, mix);
    write_samples(f.audio("meeting_weak_mic.wav"), mic);
    write_samples(f.audio("meeting_weak_lb.wav"), lb);
  }
  f.script_whisper({{"chunk_2.wav", {{"texts", {"Right we will see about that then."}}}}});
  records::AppSettings settings;
  settings.parallel_chunks = 1;
  transcription::WhisperEngine engine(f.models(), f.bin());
  const int64_t id = f.add_meeting(file);
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, id);
  auto local = local_whisper_step(engine, f.db(), file, settings, std::string("en"), id, false, progress, 5);
  ASSERT_TRUE(local.has_value() && local->result.has_value());
  auto& result = *local->result;
  (void)pipeline::assign_speakers_step(result.segments, result.timed_segments, file, f.state().data_dir, settings, id,
                                       false);
  ASSERT_TRUE(pipeline::save_transcription_step(f.db(), id, result, {}, "smallen", progress, 5, {}).has_value());
  const auto stored = storage::get_meeting_detail(f.db(), id)->transcript;
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->content.find("[Low-confidence transcription \u2014 quality score 0.00/1.00"), std::string::npos);
  EXPECT_NE(stored->content.find("[End low-confidence section]"), std::string::npos);
  std::size_t opened = 0, closed = 0;
  for (const auto& seg : stored->segments) {
    if (seg.text.find("[Low-confidence transcription") != std::string::npos) {
      ++opened;
      EXPECT_NE(seg.text.find("] Right"), std::string::npos) << seg.speaker_label << ": " << seg.text;
    }
    if (seg.text.find("[End low-confidence section]") != std::string::npos) {
      ++closed;
      EXPECT_NE(seg.text.find("then. \u26A0\uFE0F [End"), std::string::npos) << seg.speaker_label << ": " << seg.text;
    }
  }
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(closed, 1u);
}

TEST_F(PipelineLocalStep, pipeline_local_no_model) {
  fs::remove(f.models() / "ggml-small.en-q5_1.bin");
  const auto file = f.audio("nomodel.wav");
  write_wav(file, 30.0);
  // Another engine can take over: nothing stored, no error, no result.
  auto quiet = run(file, 1, true);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->result.has_value());
  EXPECT_FALSE(quiet->failure.has_value());
  EXPECT_TRUE(f.whisper_runs().empty());

  // Only the medium model on disk: it is used instead of the preferred one.
  f.install_model("ggml-medium.bin");
  f.env().set("FAKE_WHISPER_RECORD", (f.tmp().path() / "argv.json").string());
  LogCapture logs;
  auto medium = run(file);
  ASSERT_TRUE(medium.has_value() && medium->result.has_value());
  auto info = logs.find("Preferred whisper model not found on disk, using fallback");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("preferred"), "SmallEn");
  EXPECT_EQ(info[0].field("using"), "Medium");
  EXPECT_NE(read_file(f.tmp().path() / "argv.json").find("ggml-medium.bin"), std::string::npos);
}

TEST_F(PipelineLocalStep, pipeline_local_other_language_never_falls_back_to_an_english_only_model) {
  const auto file = f.audio("spanish.wav");
  write_wav(file, 30.0);
  transcription::WhisperEngine engine(f.models(), f.bin());
  auto step = [&](const std::optional<std::string>& language) {
    const int64_t id = f.add_meeting(file);
    auto cb = f.recorder();
    return local_whisper_step(engine, f.db(), file, records::AppSettings{}, language, id, false,
                              core::PipelineProgress(&cb, id), 5);
  };
  // Only Small (English) on disk: Spanish is refused with the model to get, and nothing runs.
  auto refused = step(std::string("es"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, "transcription");
  const std::string text = refused.error().message();
  EXPECT_NE(text.find("understands English only"), std::string::npos) << text;
  EXPECT_NE(text.find("\"es\""), std::string::npos) << text;
  EXPECT_NE(text.find("ggml-small-q5_1.bin"), std::string::npos) << text;
  EXPECT_TRUE(f.whisper_runs().empty());
  // English still runs on it; with the multilingual model there, Spanish runs on that one.
  ASSERT_TRUE(step(std::string("en")).has_value());
  f.install_model("ggml-small-q5_1.bin");
  f.env().set("FAKE_WHISPER_RECORD", (f.tmp().path() / "argv.json").string());
  auto spanish = step(std::string("es"));
  ASSERT_TRUE(spanish.has_value()) << spanish.error().message();
  const std::string argv = read_file(f.tmp().path() / "argv.json");
  EXPECT_NE(argv.find("ggml-small-q5_1.bin"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("ggml-small.en"), std::string::npos) << argv;
}

TEST(PipelinePrompt, pipeline_truncate_at_word_boundary) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abcde fghi jklmn", 12, "abcde fghi"},
      {"abcdefghijklmnopqrst", 12, "abcdefghijkl"},
      {"abcdefghijkl more words", 12, "abcdefghijkl"},
      {" abcdefghijklmnopqrst", 12, ""},
      {"short", 12, "short"},
      {"\u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9", 9, "\u00e9t\u00e9 \u00e9t\u00e9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::truncate_at_word_boundary(c.text, c.n), c.expected) << c.text;

  // A carried-over context of 80 words keeps its last 60.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += fmt::format("w{} ", i);
  const auto context = pipeline::carry_over_context(eighty);
  EXPECT_TRUE(context.starts_with("w20 ")) << context;
  EXPECT_TRUE(context.ends_with("w79")) << context;
  // A base prompt already at 900 characters loses its last word when a context is added.
  std::string base(895, 'a');
  base += " bbbb";
  ASSERT_EQ(base.size(), 900u);
  EXPECT_EQ(pipeline::batch_prompt(base, "context words"), std::string(895, 'a'));
  EXPECT_EQ(pipeline::batch_prompt(std::nullopt, "  "), std::nullopt);
}

}  // namespace
}  // namespace tw::test
