// The recording in the engines' form: which files go to the recogniser and the diarisation
// tool as they are, which as a canonical copy, and that the tools are handed that copy with
// every sample the file holds.
#include "pipeline/steps.hpp"
#include "wav/wav.hpp"
#include "pipeline/flow_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace tw::test {
namespace engine_form {
namespace {

std::vector<int16_t> tone(std::size_t n) {
  std::vector<int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int wobble = static_cast<int>(i % 7);
    out[i] = static_cast<int16_t>(((i / 20) % 2) ? 6000 + wobble : -6000 - wobble);
  }
  return out;
}
std::vector<int16_t> read_i16(const fs::path& path) {
  auto reader = tw::wav::Reader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error();
  if (!reader) return {};
  std::vector<int16_t> out(reader->len());
  auto got = reader->read_i16(out);
  EXPECT_TRUE(got.has_value());
  out.resize(got.value_or(0));
  return out;
}

bool engine_ready(const fs::path& path) {
  auto layout = wav::read_layout(path);
  return layout && wav::is_engine_ready(*layout);
}

TEST(PipelineEngineForm, only_the_canonical_header_goes_to_the_engines_as_it_is) {
  TempDir dir;
  const auto samples = tone(16000 * 3 + 7);
  // Only the engines' own form goes to them as it is.
  for (const auto& c : kWavForms) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(dir / "in.wav", wav_bytes(c.form, {}, i16_data(samples)));
    std::optional<pipeline::ScratchFolder> scratch;
    const auto given = pipeline::engine_form_audio(path, scratch, 1).value();
    EXPECT_EQ(given == path, c.engine_ready);
    EXPECT_EQ(scratch.has_value(), !c.engine_ready);
    EXPECT_TRUE(engine_ready(given));
    // The copy holds exactly the file's samples, bit for bit.
    EXPECT_EQ(read_i16(given), samples);
  }

  // Another rate and channel count whose sizes a crash left at 0: converted from every
  // frame the file holds (libsndfile alone reads such a file as empty).
  std::vector<int16_t> stereo = tone(22050 * 2 * 2);
  const auto path = write_file(dir / "phone.wav", wav_bytes(WavForm::ZeroSizes, {.rate = 22050, .channels = 2}, i16_data(stereo)));
  std::optional<pipeline::ScratchFolder> scratch;
  const auto given = pipeline::engine_form_audio(path, scratch, 1).value();
  ASSERT_NE(given, path);
  EXPECT_TRUE(engine_ready(given));
  EXPECT_NEAR(static_cast<double>(read_i16(given).size()) / 16000.0, 2.0, 0.05);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch->path()), {}), 1);  // the converted file alone
}

// A tool in bin that keeps a copy of the WAV it was handed, then runs the double.
void install_keeping(FlowFixture& f, const fs::path& program, const std::string& name, const fs::path& kept) {
  fs::create_directories(kept);
  const fs::path script = f.bin() / name;
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *.wav) last=\"$a\";; esac; done\n"
                     "cp \"$last\" \"" + kept.string() + "/$(basename \"$0\")-$$.wav\"\nexec \"" +
                         program.string() + "\" \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
}

TEST(PipelineEngineForm, the_recogniser_and_the_diarisation_tool_are_handed_canonical_files) {
  FlowFixture f;
  const fs::path kept = f.tmp().path() / "kept";
  install_keeping(f, FAKE_WHISPER_CLI, "whisper-cli", kept);
  install_keeping(f, FAKE_DIARIZATION, "sherpa-onnx-offline-speaker-diarization", kept);
  f.install_model();
  write_file(f.models() / "diarization" / "segmentation.onnx", "m");
  write_file(f.models() / "diarization" / "embedding.onnx", "m");

  // A two-source recording whose three files a foreign writer left in other layouts.
  const auto mixed = f.audio("meeting.wav");
  const auto mic = tone(16000 * 20), lb = tone(16000 * 20 + 3);
  write_file(mixed, wav_bytes(WavForm::ZeroSizes, {}, i16_data(mic)));
  write_file(f.audio("meeting_mic.wav"), wav_bytes(WavForm::OddChunkFirst, {}, i16_data(mic)));
  write_file(f.audio("meeting_lb.wav"), wav_bytes(WavForm::Extensible, {}, i16_data(lb)));
  const int64_t id = f.add_meeting(mixed);

  records::AppSettings settings;
  settings.enable_local_diarization = true;
  transcription::WhisperEngine engine(f.models(), f.bin());
  auto cb = f.recorder();
  auto r = pipeline::local_whisper_step(engine, f.db(), mixed, settings, std::string("en"), id, false,
                                        core::PipelineProgress(&cb, id), 5);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<records::TranscriptSegment> segments{{0.0, 20.0, "Hello there.", "speaker_0", std::nullopt}};
  pipeline::assign_speakers_step(segments, {}, mixed, f.data_dir(), settings, id, false);
  // And the whole recording alone, as a single-source meeting is diarised.
  fs::remove(f.audio("meeting_mic.wav"));
  pipeline::assign_speakers_step(segments, {}, mixed, f.data_dir(), settings, id, false);

  std::map<std::string, std::vector<std::size_t>> handed;  // tool: samples of each file it got
  for (const auto& e : fs::directory_iterator(kept)) {
    const std::string tool = e.path().filename().string().substr(0, e.path().filename().string().find('-'));
    EXPECT_TRUE(engine_ready(e.path())) << e.path();
    handed[tool].push_back(read_i16(e.path()).size());
  }
  EXPECT_EQ(handed["whisper"], (std::vector<std::size_t>{mic.size()}));
  // The loopback and the whole recording (each of them once or more).
  const auto& diarised = handed["sherpa"];
  EXPECT_EQ(std::set<std::size_t>(diarised.begin(), diarised.end()), (std::set<std::size_t>{mic.size(), lb.size()}));
}

}  // namespace
}  // namespace engine_form
}  // namespace tw::test
