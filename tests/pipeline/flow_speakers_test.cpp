// The speaker steps with the diarisation tool, embedding library and sidecar doubles: the
// channel-size and degenerate boundaries, the diarisation arguments, voiceprint ties and
// bad blobs, and the sidecar's acceptance.
#include "pipeline/steps.hpp"
#include "audio/voiceprint.hpp"
#include "pipeline/flow_fixture.hpp"
#include "storage/speakers.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tw::test {
namespace {

using pipeline::SpeakerAssignmentOutcome;
using records::TranscriptSegment;

std::vector<TranscriptSegment> one_second_segments(std::size_t n) {
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({double(i), double(i + 1), fmt::format("Sentence {} here.", i), "speaker_0", std::nullopt});
  }
  return out;
}

// A file of exactly `bytes` bytes whose first 44 are a WAV header.
void write_sized(const fs::path& path, std::size_t bytes) {
  write_samples(path, std::vector<int16_t>((bytes - 44) / 2, 0));
  if (bytes % 2) std::ofstream(path, std::ios::app | std::ios::binary).put('\0');
}

// Channel files for one-second segments: the microphone speaks in the first `mic_secs`.
void write_channels(const fs::path& mixed, std::size_t secs, std::size_t mic_secs) {
  std::vector<int16_t> mic(secs * 16000, 0), lb(secs * 16000, 0), mix(secs * 16000, 0);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const int16_t wave = ((i / 20) % 2) ? 9000 : -9000;
    (i < mic_secs * 16000 ? mic : lb)[i] = wave;
    mix[i] = wave;
  }
  const auto stem = mixed.stem().string();
  write_samples(mixed, mix);
  write_samples(mixed.parent_path() / (stem + "_mic.wav"), mic);
  write_samples(mixed.parent_path() / (stem + "_lb.wav"), lb);
}

class PipelineSpeakerSteps : public ::testing::Test {
 protected:
  SpeakerAssignmentOutcome assign(std::vector<TranscriptSegment>& segs, const fs::path& audio,
                                  const records::AppSettings& settings = {}) {
    return pipeline::assign_speakers_step(segs, {}, audio, f.data_dir(), settings, 1, false);
  }
  void install_diarization() {
    f.install_program(FAKE_DIARIZATION, "sherpa-onnx-offline-speaker-diarization");
    write_file(f.models() / "diarization" / "segmentation.onnx", "m");
    write_file(f.models() / "diarization" / "embedding.onnx", "m");
    f.env().set("FAKE_DIAR_RECORD", (f.tmp().path() / "diar.json").string());
  }
  std::vector<std::string> diar_argv() {
    auto j = nlohmann::json::parse(read_file(f.tmp().path() / "diar.json"));
    return j["argv"].get<std::vector<std::string>>();
  }
  FlowFixture f;
};

TEST_F(PipelineSpeakerSteps, pipeline_speakers_channel_size_boundaries) {
  struct Case {
    std::size_t mic, lb;
    std::string log;  // empty: counted as two-source
  };
  const std::vector<Case> cases = {
      {1599, 50000, "Channel file too small — treating as single-source"},
      {1600, 32000, ""},
      {1600, 32001, "Channel size ratio too low — treating as single-source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lb);
    const auto mixed = f.audio(fmt::format("size_{}_{}.wav", c.mic, c.lb));
    write_wav(mixed, 2.0);
    write_sized(f.audio(mixed.stem().string() + "_mic.wav"), c.mic);
    write_sized(f.audio(mixed.stem().string() + "_lb.wav"), c.lb);
    LogCapture logs;
    auto segs = one_second_segments(2);
    const auto outcome = assign(segs, mixed);
    if (c.log.empty()) {
      // Silent channels put every segment on one side, so the degenerate fallback follows.
      EXPECT_TRUE(logs.contains("Energy-based speaker assignment applied (dual-source)"));
      EXPECT_FALSE(logs.contains("treating as single-source"));
    } else {
      EXPECT_EQ(outcome, SpeakerAssignmentOutcome::NoDiarization);
      EXPECT_TRUE(logs.contains(c.log));
      EXPECT_TRUE(logs.contains("No diarization — segments retain default labels"));
    }
  }
  // No channel files at all: default labels, one log line.
  LogCapture logs;
  auto segs = one_second_segments(3);
  const auto mixed = f.audio("alone.wav");
  write_wav(mixed, 3.0);
  EXPECT_EQ(assign(segs, mixed), SpeakerAssignmentOutcome::NoDiarization);
  for (const auto& s : segs) EXPECT_EQ(s.speaker_label, "speaker_0");
  // An already diarised transcript is left alone.
  EXPECT_EQ(pipeline::assign_speakers_step(segs, {}, mixed, f.data_dir(), {}, 1, true), SpeakerAssignmentOutcome::Skipped);
}

TEST_F(PipelineSpeakerSteps, pipeline_speakers_degenerate_boundary) {
  struct Case {
    std::size_t mic_secs;
    SpeakerAssignmentOutcome outcome;
    std::string first_label;
  };
  // 18 of 20 on one side is a ratio of exactly 0.9 and still counts; 19 of 20 does not.
  const std::vector<Case> cases = {{18, SpeakerAssignmentOutcome::DualSource, "You"},
                                   {19, SpeakerAssignmentOutcome::NoDiarization, "speaker_0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic_secs);
    const auto mixed = f.audio(fmt::format("degenerate_{}.wav", c.mic_secs));
    write_channels(mixed, 20, c.mic_secs);
    auto segs = one_second_segments(20);
    LogCapture logs;
    EXPECT_EQ(assign(segs, mixed), c.outcome);
    EXPECT_EQ(segs.front().speaker_label, c.first_label);
    EXPECT_EQ(logs.contains("Energy-based assignment degenerate"), c.outcome != SpeakerAssignmentOutcome::DualSource);
  }
}

TEST_F(PipelineSpeakerSteps, pipeline_speakers_diarization_arguments) {
  install_diarization();
  struct Case {
    bool two_source;
    std::optional<uint32_t> expected;
    std::string file_suffix;
    std::string clustering;
    SpeakerAssignmentOutcome outcome;
  };
  const std::vector<Case> cases = {
      {true, 3, "_lb.wav", "--clustering.num-clusters=2", SpeakerAssignmentOutcome::DualSource},
      {true, 2, "_lb.wav", "--clustering.cluster-threshold=0.90", SpeakerAssignmentOutcome::DualSource},
      {false, 2, ".wav", "--clustering.num-clusters=2", SpeakerAssignmentOutcome::LocalDiarization},
      {false, std::nullopt, ".wav", "--clustering.cluster-threshold=0.75", SpeakerAssignmentOutcome::LocalDiarization},
      {false, 0, ".wav", "--clustering.cluster-threshold=0.75", SpeakerAssignmentOutcome::LocalDiarization},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const auto mixed = f.audio(fmt::format("diar_{}.wav", n++));
    if (c.two_source) write_channels(mixed, 20, 10);
    else write_wav(mixed, 20.0, 3000);
    records::AppSettings settings;
    settings.enable_local_diarization = true;
    settings.expected_speakers = c.expected;
    auto segs = one_second_segments(20);
    EXPECT_EQ(assign(segs, mixed, settings), c.outcome);
    const auto argv = diar_argv();
    EXPECT_TRUE(argv.back().ends_with(mixed.stem().string() + c.file_suffix)) << argv.back();
    EXPECT_NE(std::find(argv.begin(), argv.end(), c.clustering), argv.end()) << c.clustering;
  }

  // A failing tool on the whole recording: both log lines, default labels.
  f.env().set("FAKE_DIAR_MODE", "fail");
  const auto mixed = f.audio("diar_fail.wav");
  write_wav(mixed, 20.0, 3000);
  records::AppSettings settings;
  settings.enable_local_diarization = true;
  LogCapture logs;
  auto segs = one_second_segments(5);
  EXPECT_EQ(assign(segs, mixed, settings), SpeakerAssignmentOutcome::NoDiarization);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Local diarization failed on mixed audio"));
  EXPECT_TRUE(logs.contains("No diarization — segments retain default labels"));
}

class PipelineVoiceprintStep : public PipelineSpeakerSteps {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(FAKE_EMBEDDING_ROOT) / "full" / "libsherpa-onnx-c-api.so",
                  f.bin() / "libsherpa-onnx-c-api.so");
    write_file(f.models() / "diarization" / "embedding.onnx", "m");
    mixed_ = f.audio("vp.wav");
    write_channels(mixed_, 4, 2);
    auto m = audio::extract_embedding_from_wav(f.audio("vp_mic.wav"), f.models(), f.bin());
    ASSERT_TRUE(m.has_value());
    mic_ = *m;
    id_ = f.add_meeting(mixed_);
  }
  // A voiceprint whose cosine similarity with the microphone's embedding is `sim`.
  std::vector<uint8_t> print_with_similarity(double sim) {
    std::vector<double> unit(mic_.begin(), mic_.end());
    double norm = 0;
    for (double v : unit) norm += v * v;
    norm = std::sqrt(norm);
    for (double& v : unit) v /= norm;
    // A unit vector orthogonal to the embedding (Gram-Schmidt on a basis vector).
    std::vector<double> other(unit.size(), 0.0);
    other[0] = 1.0;
    double dot = 0;
    for (std::size_t i = 0; i < unit.size(); ++i) dot += other[i] * unit[i];
    double on = 0;
    for (std::size_t i = 0; i < unit.size(); ++i) {
      other[i] -= dot * unit[i];
      on += other[i] * other[i];
    }
    for (double& v : other) v /= std::sqrt(on);
    std::vector<float> print;
    for (std::size_t i = 0; i < unit.size(); ++i)
      print.push_back(static_cast<float>(sim * unit[i] + std::sqrt(1 - sim * sim) * other[i]));
    return audio::embedding_to_blob(print);
  }
  int64_t enroll(const std::string& name, const std::vector<uint8_t>& blob) {
    auto speaker = storage::insert_speaker(f.db(), name);
    EXPECT_TRUE(speaker.has_value());
    EXPECT_TRUE(storage::set_voice_embedding(f.db(), speaker->id, blob).has_value());
    return speaker->id;
  }
  std::vector<TranscriptSegment> labelled() {
    return {{0, 1, "a", "You", std::nullopt}, {1, 2, "b", "Remote 1", std::nullopt}, {2, 3, "c", "You", std::nullopt}};
  }
  fs::path mixed_;
  std::vector<float> mic_;
  int64_t id_ = 0;
};

TEST_F(PipelineVoiceprintStep, pipeline_voiceprint_best_match_ties_and_bad_blobs) {
  enroll("Bad blob", std::vector<uint8_t>(6, 1));
  enroll("Other size", audio::embedding_to_blob(std::vector<float>{1.0f, 2.0f}));
  enroll("Silent", audio::embedding_to_blob(std::vector<float>(mic_.size(), 0.0f)));
  enroll("Weak", print_with_similarity(0.40));
  enroll("Good", print_with_similarity(0.60));
  const int64_t best = enroll("Better", print_with_similarity(0.75));
  enroll("Equal later", print_with_similarity(0.75));

  LogCapture logs;
  auto segs = labelled();
  pipeline::voiceprint_match_step(segs, mixed_, f.data_dir(), f.db(), id_);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Invalid stored embedding — skipping"));
  auto matched = logs.find(log::Level::Info, "Voiceprint matched — relabeled 'You' segments");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].field("speaker_name"), "Better");
  EXPECT_EQ(matched[0].field("relabeled"), "2");
  EXPECT_EQ(segs[0].speaker_label, "Better");
  EXPECT_EQ(segs[0].speaker_id, best);
  EXPECT_EQ(segs[1].speaker_label, "Remote 1");
  auto tags = storage::list_meeting_speaker_tags(f.db(), id_);
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].label, "You");
  EXPECT_EQ((*tags)[0].speaker_id, best);
}

TEST_F(PipelineVoiceprintStep, pipeline_voiceprint_below_threshold_or_no_mic_changes_nothing) {
  enroll("Weak", print_with_similarity(0.40));
  auto segs = labelled();
  LogCapture logs;
  pipeline::voiceprint_match_step(segs, mixed_, f.data_dir(), f.db(), id_);
  EXPECT_TRUE(logs.contains("No voiceprint match above threshold"));
  EXPECT_EQ(segs, labelled());

  enroll("Strong", print_with_similarity(0.9));
  fs::remove(f.audio("vp_mic.wav"));
  pipeline::voiceprint_match_step(segs, mixed_, f.data_dir(), f.db(), id_);
  EXPECT_TRUE(logs.contains("No mic channel WAV — skipping voiceprint matching"));
  EXPECT_EQ(segs, labelled());
  EXPECT_TRUE(storage::list_meeting_speaker_tags(f.db(), id_)->empty());
}

class PipelineSidecarStep : public PipelineSpeakerSteps {
 protected:
  void SetUp() override {
    fs::create_directories(f.bin() / "whisperx-sidecar");
    fs::create_symlink(FAKE_SIDECAR, f.bin() / "whisperx-sidecar" / "whisperx-sidecar");
    f.env().set("FAKE_SIDECAR_LOG", (f.tmp().path() / "sidecar.log").string());
    options_.search = {};
    mixed_ = f.audio("side.wav");
    write_wav(mixed_, 10.0, 3000);
  }
  void reply(const std::vector<std::string>& texts) {
    nlohmann::json segs = nlohmann::json::array();
    std::string all;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      segs.push_back({{"text", texts[i]}, {"start_secs", i * 2.0}, {"end_secs", i * 2.0 + 2.0},
                      {"speaker_label", i % 2 ? "SPEAKER_01" : "SPEAKER_00"}});
      all += (all.empty() ? "" : " ") + texts[i];
    }
    f.env().set("FAKE_SIDECAR_REPLY",
                nlohmann::json({{"ok", true}, {"id", 1}, {"result", {{"text", all}, {"language", "en"}, {"segments", segs}}}})
                    .dump());
  }
  transcription::SidecarOptions options_;
  fs::path mixed_;
};

TEST_F(PipelineSidecarStep, pipeline_sidecar_step_accepts_only_a_passing_transcript) {
  records::AppSettings settings;
  LogCapture logs;
  // Off: no child, no log.
  EXPECT_FALSE(pipeline::whisperx_step(mixed_, f.data_dir(), settings, "en", 1, options_).has_value());
  EXPECT_FALSE(fs::exists(f.tmp().path() / "sidecar.log"));
  EXPECT_TRUE(logs.events().empty());

  settings.enable_whisperx = true;
  settings.whisperx_model = "medium";
  settings.expected_speakers = 4;
  reply({"We reviewed the launch plan.", "Marketing owns the announcement.", "Engineering ships on Friday."});
  auto accepted = pipeline::whisperx_step(mixed_, f.data_dir(), settings, "en", 1, options_);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->segments[1].speaker_label, "SPEAKER_01");
  auto request = nlohmann::json::parse(read_file(f.tmp().path() / "sidecar.log").substr(0, read_file(f.tmp().path() / "sidecar.log").find('\n')));
  EXPECT_EQ(request["min_speakers"], 2);
  EXPECT_EQ(request["max_speakers"], 6);
  EXPECT_EQ(request["model_size"], "medium");
  EXPECT_EQ(request["action"], "transcribe_diarize");

  reply({"Thanks for watching!", "Thanks for watching!", "Thanks for watching!"});
  EXPECT_FALSE(pipeline::whisperx_step(mixed_, f.data_dir(), settings, "en", 1, options_).has_value());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "WhisperX output failed quality gate — falling back"));

  fs::remove(f.bin() / "whisperx-sidecar" / "whisperx-sidecar");
  EXPECT_FALSE(pipeline::whisperx_step(mixed_, f.data_dir(), settings, "en", 1, options_).has_value());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "WhisperX failed — falling back"));
}

TEST_F(PipelineSidecarStep, pipeline_full_flow_keeps_the_sidecar_labels_and_source) {
  f.update_settings([](records::AppSettings& s) {
    s.enable_whisperx = true;
    s.whisperx_model = "small";
  });
  reply({"We reviewed the launch plan.", "Marketing owns the announcement.", "Engineering ships on Friday."});
  const int64_t id = f.add_meeting(mixed_);
  pipeline::FlowOptions options;
  options.sidecar = options_;
  auto result = pipeline::process_meeting_flow(f.state(), id, f.recorder(), options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->transcript->source, "whisperx:small");
  EXPECT_EQ(result->transcript->segments[0].speaker_label, "SPEAKER_00");
  EXPECT_EQ(f.progress_lines()[0], "transcribing|1|5|Transcribing audio...");
  EXPECT_EQ(f.progress_lines()[1], "summarizing|3|5|Generating meeting recap...");
  EXPECT_TRUE(f.whisper_runs().empty());
}

}  // namespace
}  // namespace tw::test
