// DualWavWriter: the mixed file and its per-source files, their mixing, alignment padding,
// ring behaviour, a full disk and a drop without finalize.
#include "audio/dual_writer.hpp"
#include "audio/ring.hpp"
#include "recording_files/recording_files.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tw::audio {
namespace {

using tw::test::u32_at;
using tw::test::read_wav;

TEST(DualWavWriter, AFullDiskFailsTheBlockWritesAndCloseKeepsWhatTheMainFileHolds) {
  tw::test::TempDir dir;
  tw::test::FileSizeLimit limit(44 + 2 * 5000);
  auto w = DualWavWriter::create(dir / "m.wav", RingProducer());
  ASSERT_TRUE(w.has_value());
  auto r = w->write_loopback(std::vector<double>(20000, 0.25));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("File too large"), std::string::npos) << r.error().message();
  EXPECT_TRUE(w->write_failed());
  EXPECT_LT(w->samples_written(), 20000u);
  EXPECT_EQ(w->close(), 5000u);
  EXPECT_EQ(u32_at(tw::test::read_file(dir / "m.wav"), 40), 10000u);
}

struct DualFiles {
  std::vector<std::int16_t> main, mic, lb;
};

DualFiles read_all(const std::filesystem::path& main) {
  auto p = recording_files::source_files(main);
  return {read_wav(main)->samples, read_wav(p.mic)->samples, read_wav(p.lb)->samples};
}

TEST(DualWavWriter, MixesPairsAndKeepsSidesAtFullScale) {
  tw::test::TempDir dir;
  auto path = dir / "m.wav";
  auto [prod, cons] = new_vad_ring_buffer();
  auto w = DualWavWriter::create(path, prod);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->mix_and_write_sample(1.0, 1.0).has_value());
  ASSERT_TRUE(w->mix_and_write_sample(1.0, -1.0).has_value());
  ASSERT_TRUE(w->mix_and_write_sample(0.8, 0.8).has_value());
  auto n = std::move(*w).finalize();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  auto f = read_all(path);
  EXPECT_EQ(f.main, (std::vector<std::int16_t>{32767, 0, 26213}));
  EXPECT_EQ(f.lb, (std::vector<std::int16_t>{32767, 32767, 26213}));
  EXPECT_EQ(f.mic, (std::vector<std::int16_t>{32767, -32767, 26213}));
  std::int16_t ring[8];
  EXPECT_EQ(cons.pop(ring), 3u);
  EXPECT_EQ(ring[2], 26213);
}

TEST(DualWavWriter, UnpairedSamplesPadTheOtherSideWithSilence) {
  tw::test::TempDir dir;
  auto path = dir / "m.wav";
  auto [prod, cons] = new_vad_ring_buffer();
  auto w = DualWavWriter::create(path, prod);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_loopback_sample(0.5).has_value());
  ASSERT_TRUE(w->write_mic_sample(-0.5).has_value());
  std::vector<double> block(3, 0.25);
  w->write_loopback(block);
  w->write_mic(std::vector<double>{});
  ASSERT_TRUE(w->mix_and_write_sample(0.5, 0.5).has_value());
  ASSERT_EQ(*std::move(*w).finalize(), 6u);
  auto f = read_all(path);
  // All three files stay the same length, so a time in one is the same moment in the others.
  EXPECT_EQ(f.main, (std::vector<std::int16_t>{16383, -16383, 8191, 8191, 8191, 16383}));
  EXPECT_EQ(f.lb, (std::vector<std::int16_t>{16383, 0, 8191, 8191, 8191, 16383}));
  EXPECT_EQ(f.mic, (std::vector<std::int16_t>{0, -16383, 0, 0, 0, 16383}));
}

TEST(DualWavWriter, FullRingStillWritesAndCounts) {
  tw::test::TempDir dir;
  auto [prod, cons] = new_vad_ring_buffer(4);
  auto w = DualWavWriter::create(dir / "m.wav", prod);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->mix_and_write_sample(0.1, 0.1).has_value());
  EXPECT_EQ(*std::move(*w).finalize(), 10u);
  EXPECT_EQ(read_wav(dir / "m.wav")->samples.size(), 10u);
  std::int16_t buf[16];
  EXPECT_EQ(cons.pop(buf), 4u);
}

TEST(DualWavWriter, MissingPerSourceFileIsOnlyAWarning) {
  tw::test::TempDir dir;
  tw::test::LogCapture logs;
  // A folder where the mic file should go makes its creation fail.
  std::filesystem::create_directory(dir / "m_mic.wav");
  auto w = DualWavWriter::create(dir / "m.wav", RingProducer());
  ASSERT_TRUE(w.has_value());
  auto ev = logs.find(log::Level::Warn, "One or both channel WAV files could not be created");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("mic_ok"), "false");
  EXPECT_EQ(ev[0].field("lb_ok"), "true");
  ASSERT_TRUE(w->mix_and_write_sample(0.5, 0.5).has_value());
  EXPECT_EQ(*std::move(*w).finalize(), 1u);

  auto bad = DualWavWriter::create(dir / "nope" / "m.wav", RingProducer());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, records::AudioError::Kind::Io);
  EXPECT_EQ(bad.error().message().rfind("Audio I/O error: No such file or directory", 0), 0u);
}

TEST(DualWavWriter, DroppedWithoutFinalizeKeepsCorrectSizes) {
  tw::test::TempDir dir;
  {
    auto w = DualWavWriter::create(dir / "m.wav", RingProducer());
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(w->mix_and_write_sample(0.1, 0.2).has_value());
  }
  for (auto name : {"m.wav", "m_mic.wav", "m_lb.wav"}) {
    const auto bytes = tw::test::read_file(dir / name);
    EXPECT_EQ(bytes.size(), 58u) << name;
    EXPECT_EQ(u32_at(bytes, 40), 14u) << name;
  }
}

}  // namespace
}  // namespace tw::audio
