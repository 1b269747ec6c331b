// Diarisation on the real sherpa-onnx library: run_diarization through the tests' own
// diarisation program on generated recordings whose turns are known (tones of different
// pitch, espeak-ng voices), and the command line and inputs that program refuses, as
// the toolkit's program does (the fake that stands in for failures refuses them alike).
#include "audio/diarization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platform/process/process.hpp"
#include "support/diarization_library.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::audio {
namespace {

namespace fs = std::filesystem;
namespace dz = tw::test::diarization;

class RealDiarization : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_DIARIZATION_LIBRARY();
    dz::install_program(bin_);
    dz::write_models(generated_);
    dz::use_models(generated_, models_);
  }
  auto diarize(const fs::path& wav, const char* threshold, std::optional<uint32_t> expected) {
    return run_diarization(wav, models_, bin_, threshold, expected);
  }

  tw::test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path models_ = dir_ / "models";
  fs::path generated_ = dir_ / "generated";
};

constexpr const char* kShort1 = "The quarterly budget review starts on Monday morning.";
constexpr const char* kShort2 = "Please send the design document to the whole team.";
constexpr const char* kShort3 = "We will decide about the new office next week.";

// The largest distance of a found boundary from the truth, or a failure when the turns,
// their order or their speakers differ.
double worst_boundary(const std::vector<SpeakerTurn>& found, const std::vector<dz::Turn>& truth,
                      const std::string& what) {
  EXPECT_EQ(found.size(), truth.size()) << what;
  double worst = 0.0;
  for (size_t i = 0; i < std::min(found.size(), truth.size()); ++i) {
    // The truth's speakers are numbered by first appearance, as run_diarization's labels.
    EXPECT_EQ(found[i].speaker, fmt::format("speaker_{:02}", truth[i].speaker)) << what << ", turn " << i;
    worst = std::max({worst, std::fabs(found[i].start_secs - truth[i].start_secs),
                      std::fabs(found[i].end_secs - truth[i].end_secs)});
  }
  return worst;
}

TEST_F(RealDiarization, FindsTheSpeakersAndTheirTurnsAtBothThresholdsAndAFixedCount) {
  struct Case {
    std::string name;
    dz::Recording recording;
    double tolerance_secs;
  };
  auto scratch = dir_ / "clips";
  std::vector<Case> cases;
  cases.push_back({"one speaker, a tone", dz::Recording(scratch), 0.08});
  cases.back().recording.tone(0, 6.0).pause(1.0).tone(0, 5.0);
  cases.push_back({"two speakers, tones", dz::Recording(scratch), 0.08});
  cases.back().recording.tone(0, 5.0).tone(1, 4.0).tone(0, 3.5).tone(1, 4.5);
  cases.push_back({"three speakers, tones", dz::Recording(scratch), 0.08});
  cases.back().recording.tone(0, 4.0).tone(1, 3.5).tone(2, 4.5).tone(0, 3.0);
  cases.push_back({"one voice", dz::Recording(scratch), 0.08});
  cases.back().recording.speech(0, kShort1).pause(1.0).speech(0, kShort2).pause(1.0).speech(0, kShort3);
  cases.push_back({"two voices", dz::Recording(scratch), 0.08});
  cases.back().recording.speech(0, kShort1).speech(1, kShort2).speech(0, kShort3).speech(1, kShort1);
  cases.push_back({"three voices", dz::Recording(scratch), 0.08});
  cases.back().recording.speech(0, kShort1).speech(1, kShort2).speech(2, kShort3).speech(0, kShort2);

  // One speaker's turns are 2 s apart, more than the gap of 1.5 s that run_diarization
  // lets the program close within a speaker.
  // Each recording is longer than the segmentation model's window of 10 s: a shorter one
  // is left to that model alone, which gives every stretch of speech a speaker of its own.
  for (const auto& c : cases) {
    const auto wav = c.recording.write(dir_ / "recording.wav");
    const auto count = static_cast<uint32_t>(c.recording.speakers());
    struct Mode {
      const char* threshold;
      std::optional<uint32_t> expected;
    };
    // The loopback threshold, the whole recording's, and the count when it is known.
    for (const auto& mode : {Mode{"0.90", std::nullopt}, Mode{"0.75", std::nullopt}, Mode{"0.75", count}}) {
      const std::string what = c.name + (mode.expected ? ", fixed count" : std::string(", threshold ") + mode.threshold);
      auto turns = diarize(wav, mode.threshold, mode.expected);
      ASSERT_TRUE(turns.has_value()) << what << ": " << turns.error().message();
      std::set<std::string> labels;
      for (const auto& t : *turns) labels.insert(t.speaker);
      EXPECT_EQ(labels.size(), count) << what;
      const double worst = worst_boundary(*turns, c.recording.turns(), what);
      EXPECT_LE(worst, c.tolerance_secs) << what;
      std::cout << what << ": " << turns->size() << " turns, boundaries within " << fmt::format("{:.3f}", worst)
                << " s of the truth\n";
    }
  }
}

TEST_F(RealDiarization, SilenceGivesNoSegments) {
  const auto wav = dz::Recording(dir_ / "clips").pause(6.0).write(dir_ / "silence.wav");
  tw::test::LogCapture logs;
  auto r = diarize(wav, "0.75", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Diarization produced no speaker segments");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "sherpa-onnx diarization produced no segments"));
}

// What the toolkit's program refuses, with exit code 255 and its message on standard
// error; the fake refuses the same, so a test that runs the fake cannot pass a command
// line or a file that fails for every user.
TEST_F(RealDiarization, TheProgramAndTheFakeRefuseWhatTheToolkitsProgramRefuses) {
  const auto wav = dz::Recording(dir_ / "clips").tone(0, 2.0).write(dir_ / "tone.wav");
  const auto narrow = dir_ / "tone8k.wav";
  ASSERT_TRUE(tw::test::tools::run({"sox", wav.string(), "-r", "8000", narrow.string()}).empty());
  const auto extensible = dir_ / "tone_extensible.wav";
  ASSERT_TRUE(tw::test::tools::run({"sox", wav.string(), "-b", "24", extensible.string()}).empty());
  const auto mp3ish = tw::test::write_file(dir_ / "tone.mp3", "ID3\x03\x00 not a wave file");
  const std::string seg = "--segmentation.pyannote-model=" + (models_ / "diarization" / "segmentation.onnx").string();
  const std::string emb = "--embedding.model=" + (models_ / "diarization" / "embedding.onnx").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {"an unknown option", {seg, emb, "--clustering.threshold=0.5", wav.string()}, "Invalid option --clustering.threshold=0.5"},
      {"an option after the file", {seg, emb, wav.string(), "--min-duration-off=1.5"}, "Error: Please provide exactly 1 wave file."},
      {"no file", {seg, emb}, "Error: Please provide exactly 1 wave file."},
      {"a missing model", {seg + ".missing", emb, wav.string()}, "Errors in config!"},
      {"no segmentation thread", {seg, emb, "--segmentation.num-threads=0", wav.string()}, "Errors in config!"},
      {"a text where a number belongs", {seg, emb, "--clustering.num-clusters=two", wav.string()}, "Invalid integer option \"two\""},
      {"8 kHz audio", {seg, emb, narrow.string()}, "Expect sample rate 16000. Given: 8000"},
      {"the extensible layout", {seg, emb, extensible.string()}, "Failed to read " + extensible.string()},
      {"no WAV at all", {seg, emb, mp3ish.string()}, "Failed to read " + mp3ish.string()},
  };
  for (const fs::path& program : {bin_ / "sherpa-onnx-offline-speaker-diarization", fs::path(FAKE_DIARIZATION)}) {
    for (const auto& c : cases) {
      std::vector<std::string> argv{program.string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = platform::run_process(argv, {});
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->exit_code, 255) << program << ", " << c.name;
      EXPECT_NE(r->stderr_text.find(c.message), std::string::npos)
          << program << ", " << c.name << ": " << r->stderr_text;
      EXPECT_EQ(r->stdout_text.find(" -- "), std::string::npos) << program << ", " << c.name;
    }
    // Keys are read lower-cased with "_" as "-", as the toolkit reads them.
    auto fine = platform::run_process({program.string(), seg, emb, "--Clustering.Num_Clusters=1", wav.string()}, {});
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->exit_code, 0) << program << ": " << fine->stderr_text;
    EXPECT_NE(fine->stdout_text.find("num_clusters=1"), std::string::npos) << program;
  }
}

}  // namespace
}  // namespace tw::audio
