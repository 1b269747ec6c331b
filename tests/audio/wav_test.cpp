// Recording files: the 44-byte header and its size fields, the tolerant reader,
// DualWavWriter's mixing, alignment padding and ring behaviour.
#include "audio/dual_writer.hpp"
#include "audio/ring.hpp"
#include "audio/wav_writer.hpp"
#include "recording_files/recording_files.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tw::audio {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(WavWriter, HeaderAndSizesAfterFinalizeOrDrop) {
  tw::test::TempDir dir;
  for (std::size_t n : {0u, 1u, 5000u}) {
    for (bool finalize : {true, false}) {
      auto path = dir / fmt::format("f{}_{}.wav", n, finalize);
      {
        auto w = WavWriter::create(path);
        ASSERT_TRUE(w.has_value());
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)).has_value());
        if (finalize) ASSERT_TRUE(w->finalize().has_value());
      }
      const auto bytes = tw::test::read_file(path);
      ASSERT_EQ(bytes.size(), 44 + 2 * n);
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
      EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * n);
      EXPECT_EQ(u32_at(bytes, 16), 16u);
      EXPECT_EQ(u32_at(bytes, 24), 16000u);
      EXPECT_EQ(u32_at(bytes, 28), 32000u);
      EXPECT_EQ(bytes.substr(36, 4), "data");
      EXPECT_EQ(u32_at(bytes, 40), 2 * n);
      auto r = read_wav(path);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->samples.size(), n);
      EXPECT_EQ(r->sample_rate, 16000u);
      EXPECT_EQ(r->channels, 1);
    }
  }
}

// The disk fills up part-way: 16,384 samples handed over, fewer reach the file, and the
// header must not claim the rest (a reader would then refuse the whole recording).
TEST(WavWriter, AFullDiskLeavesAHeaderCountingOnlyWhatReachedTheFile) {
  tw::test::TempDir dir;
  const std::size_t room = 44 + 2 * 12338 + 1;  // the last sample only half fits
  for (bool finalize : {true, false}) {
    auto path = dir / fmt::format("full_{}.wav", finalize);
    std::optional<std::string> error;
    std::uint64_t on_disk = 0;
    {
      tw::test::FileSizeLimit limit(room);
      auto w = WavWriter::create(path);
      ASSERT_TRUE(w.has_value());
      for (int i = 0; i < 16384 && !error; ++i) {
        if (auto r = w->write(static_cast<std::int16_t>(i)); !r) error = r.error();
      }
      if (!error) {
        auto fin = w->finalize();
        ASSERT_FALSE(fin.has_value());
        error = fin.error();
      } else if (finalize) {
        EXPECT_FALSE(w->finalize().has_value());
      }
      EXPECT_TRUE(w->write_failed());
      on_disk = w->samples_on_disk();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("File too large"), std::string::npos) << *error;
    const auto bytes = tw::test::read_file(path);
    EXPECT_EQ(bytes.size(), room);
    EXPECT_EQ(on_disk, 12338u);
    EXPECT_EQ(u32_at(bytes, 40), 2u * 12338u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 2u * 12338u);
    auto r = read_wav(path);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->samples.size(), 12338u);
    EXPECT_EQ(r->samples.back(), 12337);
  }
}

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

TEST(WavWriter, CreateFailsInMissingFolder) {
  tw::test::TempDir dir;
  auto w = WavWriter::create(dir / "missing" / "x.wav");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos);
}

TEST(ReadWav, TakesTheFileLengthWhenSizeFieldsAreZero) {
  // A crashed recording: header with zero sizes, samples after it.
  tw::test::TempDir dir;
  auto path = dir / "crash.wav";
  {
    auto w = WavWriter::create(path);
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)).has_value());
    ASSERT_TRUE(w->finalize().has_value());
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const char zero[4] = {};
  f.seekp(4);
  f.write(zero, 4);
  f.seekp(40);
  f.write(zero, 4);
  f.close();
  auto r = read_wav(path);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->samples.size(), 10000u);
  EXPECT_EQ(r->samples[9999], 9999);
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
