// Diarisation: header repair, tool look-up, command line, output lines, speaker folding,
// renumbering and the error rows, through the fake diarisation program.
#include "audio/diarization.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tw::audio {
namespace {

namespace fs = std::filesystem;

std::string header(uint32_t riff, uint32_t data, const char* tag = "RIFF", const char* wave = "WAVE") {
  std::string h(44, '\0');
  h.replace(0, 4, tag);
  h.replace(8, 4, wave);
  h.replace(12, 4, "fmt ");
  h.replace(4, 4, tw::test::le32(riff));
  h.replace(40, 4, tw::test::le32(data));
  return h;
}

// A recording's 16 kHz mono 16-bit header as a crash leaves it: both sizes still 0.
std::string crashed_recording_header() { return tw::test::wav_header({}, 0, tw::test::kUnfinishedSizes); }

using tw::test::u32_at;

TEST(DiarizationHeader, RepairsOnlyHeadersWithBothSizesZero) {
  tw::test::TempDir dir;
  auto zeroed = tw::test::write_file(dir / "z.wav", crashed_recording_header() + std::string(1000, 'a'));
  ASSERT_TRUE(repair_wav_header(zeroed).has_value());
  auto fixed = tw::test::read_file(zeroed);
  EXPECT_EQ(u32_at(fixed, 4), 1044u - 8);
  EXPECT_EQ(u32_at(fixed, 40), 1044u - 44);
  EXPECT_EQ(fixed.substr(44), std::string(1000, 'a'));

  struct Case {
    std::string name, bytes;
  };
  for (const auto& c : std::vector<Case>{{"riff_only.wav", header(0, 5) + "xx"},
                                         {"data_only.wav", header(5, 0) + "xx"},
                                         {"short.wav", header(0, 0).substr(0, 43)},
                                         {"rifx.wav", header(0, 0, "RIFX") + "xx"},
                                         {"avi.wav", header(0, 0, "RIFF", "AVI ") + "xx"},
                                         // bytes 40-43 are no data size when no data chunk starts at 36
                                         {"no_data_at_36.wav", header(0, 0) + "xx"}}) {
    auto p = tw::test::write_file(dir / c.name, c.bytes);
    ASSERT_TRUE(repair_wav_header(p).has_value()) << c.name;
    EXPECT_EQ(tw::test::read_file(p), c.bytes) << c.name;
  }
  // A recording cut short by a full disk claims more than it holds: the sizes follow the
  // file's length as well.
  std::string canonical = header(1036, 1000);
  canonical.replace(36, 4, "data");
  auto past_end = tw::test::write_file(dir / "past_end.wav", canonical + std::string(600, 'b'));
  tw::test::LogCapture logs;
  ASSERT_TRUE(repair_wav_header(past_end).has_value());
  auto mended = tw::test::read_file(past_end);
  EXPECT_EQ(u32_at(mended, 4), 644u - 8);
  EXPECT_EQ(u32_at(mended, 40), 600u);
  EXPECT_TRUE(logs.contains("Repairing WAV header whose data size runs past the file's end"));
  // A data size that fits is left as it is.
  canonical.replace(40, 4, std::string("\x10\x00\x00\x00", 4));
  auto fits = tw::test::write_file(dir / "fits.wav", canonical + std::string(600, 'b'));
  ASSERT_TRUE(repair_wav_header(fits).has_value());
  EXPECT_EQ(tw::test::read_file(fits), canonical + std::string(600, 'b'));

  auto missing = repair_wav_header(dir / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(records::AudioError(missing.error()).message(),
            "Audio I/O error: No such file or directory (os error 2)");
}

TEST(DiarizationParse, LineForm) {
  struct Case {
    std::string line;
    bool accepted;
  };
  for (const auto& [line, accepted] : std::vector<Case>{
           {"0.5 -- 3.25 speaker_01", true},
           {"  0.5 -- 3.25 speaker_01 \r", true},
           {"1.0 -- 1.0 speaker_00", true},
           {"0.5  -- 3.25 speaker_01", false},
           {"0.5 - 3.25 speaker_01", false},
           {"0.5 -- 3.25 spk_1", false},
           {"0.5 -- 3.25 speaker_0 1", false},
           {"3.25 -- 0.5 speaker_01", false},
           {"0.5 -- 3.25", false},
           {"x -- 3.25 speaker_01", false},
           {"0.5 -- 3.25 speaker_ÄЖ٣", true},
           {"0.5 -- 3.25 speaker_a-b", false},
           {"Duration : 80.000 s", false}}) {
    auto turns = parse_diarization_output(line);
    EXPECT_EQ(turns.size(), accepted ? 1u : 0u) << line;
  }
  auto turns = parse_diarization_output("0.5 -- 3.25 speaker_01\n\nStarted\n4 -- 5 speaker_00\n");
  EXPECT_EQ(turns, (std::vector<SpeakerTurn>{{0.5, 3.25, "speaker_01"}, {4.0, 5.0, "speaker_00"}}));
}

std::vector<std::string> labels(const std::vector<SpeakerTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.speaker);
  return out;
}

TEST(DiarizationMerge, ThresholdFoldingAndRenumbering) {
  // 100 s and 10 s: threshold 15 s, the small speaker folds into the large one.
  std::vector<SpeakerTurn> a{{0, 50, "speaker_03"}, {50, 60, "speaker_07"}, {60, 110, "speaker_03"}};
  EXPECT_EQ(labels(merge_minor_speakers(a, 6)), (std::vector<std::string>(3, "speaker_00")));
  // 200 s and 20 s: both stay.
  std::vector<SpeakerTurn> b{{0, 20, "speaker_05"}, {20, 220, "speaker_02"}};
  EXPECT_EQ(labels(merge_minor_speakers(b, 6)), (std::vector<std::string>{"speaker_00", "speaker_01"}));
  // k = 0 or no turns: unchanged, not renumbered.
  EXPECT_EQ(labels(merge_minor_speakers(b, 0)), (std::vector<std::string>{"speaker_05", "speaker_02"}));
  EXPECT_TRUE(merge_minor_speakers({}, 3).empty());

  // Eight long speakers, k = 6: the two smallest fold into the nearest major midpoint.
  std::vector<SpeakerTurn> eight;
  for (int k = 0; k < 8; ++k) {
    double len = 100.0 - k;  // speaker_07 and speaker_06 are the smallest
    eight.push_back({k * 100.0, k * 100.0 + len, fmt::format("speaker_{:02}", 7 - k)});
  }
  tw::test::LogCapture logs;
  auto merged = merge_minor_speakers(eight, 6);
  EXPECT_EQ(labels(merged), (std::vector<std::string>{"speaker_00", "speaker_01", "speaker_02",
                                                      "speaker_03", "speaker_04", "speaker_05",
                                                      "speaker_05", "speaker_05"}));
  auto events = logs.find("Merging minor speakers into major ones");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("original"), "8");
  EXPECT_EQ(events[0].field("major_count"), "6");
  EXPECT_EQ(events[0].field("threshold_secs"), "15.0");
  EXPECT_TRUE(events[0].field("major")->starts_with("[\"speaker_07:100.0s\", \"speaker_06:99.0s\""));

  std::vector<SpeakerTurn> c{{0, 1, "speaker_03"}, {1, 2, "speaker_01"}, {2, 3, "speaker_03"}};
  EXPECT_EQ(labels(renumber_speakers(c)), (std::vector<std::string>{"speaker_00", "speaker_01", "speaker_00"}));
  std::vector<SpeakerTurn> many;
  for (int k = 0; k < 101; ++k) many.push_back({0, 1, "speaker_x" + std::to_string(k)});
  EXPECT_EQ(renumber_speakers(many).back().speaker, "speaker_100");
}

TEST(DiarizationArgs, CommandLineAndCounts) {
  struct Threads {
    unsigned cpus, threads;
  };
  for (auto [cpus, threads] : {Threads{1, 2}, Threads{5, 2}, Threads{6, 3}, Threads{7, 3},
                               Threads{8, 4}, Threads{64, 4}}) {
    EXPECT_EQ(diarization_thread_count(cpus), threads) << cpus;
  }
  EXPECT_EQ(fixed_speaker_count(std::nullopt), std::nullopt);
  EXPECT_EQ(fixed_speaker_count(0u), std::nullopt);
  EXPECT_EQ(fixed_speaker_count(1u), 1u);  // one remote speaker is exactly one speaker
  EXPECT_EQ(fixed_speaker_count(4u), 4u);
  EXPECT_EQ(diarization_args("/m/s.onnx", "/m/e.onnx", "/a.wav", "0.90", std::nullopt, 3),
            (std::vector<std::string>{"--segmentation.pyannote-model=/m/s.onnx",
                                      "--embedding.model=/m/e.onnx",
                                      "--clustering.cluster-threshold=0.90",
                                      "--min-duration-off=1.5", "--segmentation.num-threads=3",
                                      "--embedding.num-threads=3", "/a.wav"}));
  EXPECT_EQ(diarization_args("s", "e", "a", "0.75", 4u, 2)[2], "--clustering.num-clusters=4");
}

class DiarizationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "models" / "diarization");
    fs::create_symlink(FAKE_DIARIZATION, dir_ / "bin" / std::string(kDiarizationCliName));
    tw::test::write_file(dir_ / "models" / "diarization" / "segmentation.onnx", "s");
    tw::test::write_file(dir_ / "models" / "diarization" / "embedding.onnx", "e");
    audio_ = tw::test::write_file(dir_ / "rec_lb.wav", crashed_recording_header() + std::string(3200, '\0'));
    setenv("FAKE_DIAR_RECORD", (dir_ / "record.json").c_str(), 1);
    for (const char* n : {"FAKE_DIAR_MODE", "FAKE_DIAR_OUTPUT", "FAKE_DIAR_STDERR", "FAKE_DIAR_EXIT"}) unsetenv(n);
  }
  auto run(std::optional<uint32_t> expected, const char* threshold = "0.90") {
    return run_diarization(audio_, dir_ / "models", dir_ / "bin", threshold, expected);
  }
  nlohmann::json record() { return nlohmann::json::parse(tw::test::read_file(dir_ / "record.json")); }
  std::set<std::string> distinct(const std::vector<SpeakerTurn>& t) {
    std::set<std::string> s;
    for (const auto& x : t) s.insert(x.speaker);
    return s;
  }
  tw::test::TempDir dir_;
  fs::path audio_;
};

TEST_F(DiarizationRun, ThresholdRunRepairsTheHeaderAndKeepsAtMostSix) {
  auto r = run(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 16u);
  EXPECT_EQ(distinct(*r).size(), 6u);
  EXPECT_EQ(u32_at(tw::test::read_file(audio_), 40), 3200u);
  auto rec = record();
  std::vector<std::string> argv = rec["argv"];
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], (dir_ / "bin" / std::string(kDiarizationCliName)).string());
  EXPECT_EQ(argv[3], "--clustering.cluster-threshold=0.90");
  EXPECT_EQ(argv[7], audio_.string());
  EXPECT_EQ(rec["nice"].get<int>(), 10);
  EXPECT_TRUE(diarization_pids().empty());
}

TEST_F(DiarizationRun, ExpectedCountFixesTheClusters) {
  auto four = run(4u, "0.75");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(record()["argv"][3], "--clustering.num-clusters=4");
  EXPECT_EQ(distinct(*four).size(), 4u);

  // One expected remote speaker: exactly one label, even when the tool reports more.
  tw::test::write_file(dir_ / "out.txt", "0 -- 10 speaker_00\n10 -- 20 speaker_01\n20 -- 30 speaker_00\n");
  setenv("FAKE_DIAR_OUTPUT", (dir_ / "out.txt").c_str(), 1);
  auto one = run(1u);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(record()["argv"][3], "--clustering.num-clusters=1");
  EXPECT_EQ(distinct(*one), (std::set<std::string>{"speaker_00"}));
}

TEST_F(DiarizationRun, ErrorRowsInOrder) {
  setenv("FAKE_DIAR_MODE", "fail", 1);
  setenv("FAKE_DIAR_STDERR", std::string(2000, 'x').c_str(), 1);
  auto failed = run(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "sherpa-onnx diarization exited with exit code: 1: " + std::string(500, 'x'));

  setenv("FAKE_DIAR_MODE", "empty", 1);
  EXPECT_EQ(run(std::nullopt).error().message(), "Diarization produced no speaker segments");

  fs::remove(dir_ / "models" / "diarization" / "embedding.onnx");
  EXPECT_EQ(run(std::nullopt).error().message(),
            "Embedding model not found. Download diarization models first.");
  fs::remove(dir_ / "models" / "diarization" / "segmentation.onnx");
  EXPECT_EQ(run(std::nullopt).error().message(),
            "Segmentation model not found. Download diarization models first.");
  EXPECT_FALSE(is_segmentation_model_installed(dir_ / "models"));
  EXPECT_TRUE(is_diarization_cli_installed(dir_ / "bin"));

  fs::remove(dir_ / "bin" / std::string(kDiarizationCliName));
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(run(std::nullopt).error().message(),
            "sherpa-onnx-offline-speaker-diarization not found. Place it in the bin/ folder or install to PATH.");
  setenv("PATH", old_path.c_str(), 1);

  audio_ = dir_ / "missing.wav";
  auto io = run(std::nullopt);
  EXPECT_EQ(io.error().kind, records::AudioError::Kind::Io);
}

TEST_F(DiarizationRun, ToolLookUpFallsBackToThePath) {
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(dir_ / "bin" / std::string(kDiarizationCliName), elsewhere / std::string(kDiarizationCliName));
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (".:" + elsewhere.string()).c_str(), 1);
  auto found = find_diarization_cli(dir_ / "bin");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, elsewhere / std::string(kDiarizationCliName));
  EXPECT_FALSE(is_diarization_cli_installed(dir_ / "bin"));
}

TEST_F(DiarizationRun, InvalidPathsAndStartFailure) {
  const fs::path odd = dir_ / "m\xff";
  fs::create_directories(odd / "diarization");
  tw::test::write_file(odd / "diarization" / "segmentation.onnx", "s");
  tw::test::write_file(odd / "diarization" / "embedding.onnx", "e");
  EXPECT_EQ(run_diarization(audio_, odd, dir_ / "bin", "0.90", std::nullopt).error().message(),
            "Segmentation model path contains invalid characters");
  auto odd_audio = tw::test::write_file(dir_ / "a\xfe.wav", header(0, 0) + "xx");
  EXPECT_EQ(run_diarization(odd_audio, dir_ / "models", dir_ / "bin", "0.90", std::nullopt).error().message(),
            "Audio path contains invalid characters");

  fs::remove(dir_ / "bin" / std::string(kDiarizationCliName));
  tw::test::write_file(dir_ / "bin" / std::string(kDiarizationCliName), "not executable");
  EXPECT_EQ(run(std::nullopt).error().message(),
            "Failed to run sherpa-onnx diarization: Permission denied (os error 13)");
  EXPECT_TRUE(diarization_pids().empty());
}

}  // namespace
}  // namespace tw::audio
