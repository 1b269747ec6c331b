// The recording writer: the 44-byte header and its size fields after a finalize, a drop or a
// full disk, the 16-bit rule of float samples, and the reader taking a crash-left file
// (sizes 0) to its end.
#include "wav/wav.hpp"

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "support/wav_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace tw::wav {
namespace {

using test::u32_at;

TEST(WavWriter, HeaderAndSizesAfterFinalizeOrDrop) {
  test::TempDir dir;
  for (std::size_t n : {0u, 1u, 5000u}) {
    for (bool finalize : {true, false}) {
      auto path = dir / fmt::format("f{}_{}.wav", n, finalize);
      {
        auto w = Writer::create(path);
        ASSERT_TRUE(w.has_value());
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(w->write(static_cast<std::int16_t>(i)).has_value());
        if (finalize) ASSERT_TRUE(w->finalize().has_value());
      }
      const auto bytes = test::read_file(path);
      ASSERT_EQ(bytes.size(), 44 + 2 * n);
      // The canonical header, byte for byte.
      EXPECT_EQ(bytes.substr(0, 44), test::wav_header(test::WavLayout{}, 2 * n));
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(bytes.substr(8, 4), "WAVE");
      EXPECT_EQ(bytes.substr(12, 4), "fmt ");
      EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * n);
      EXPECT_EQ(u32_at(bytes, 16), 16u);
      EXPECT_EQ(u32_at(bytes, 24), 16000u);
      EXPECT_EQ(u32_at(bytes, 28), 32000u);
      EXPECT_EQ(bytes.substr(36, 4), "data");
      EXPECT_EQ(u32_at(bytes, 40), 2 * n);
      auto r = test::read_wav(path);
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
  test::TempDir dir;
  const std::size_t room = 44 + 2 * 12338 + 1;  // the last sample only half fits
  for (bool finalize : {true, false}) {
    auto path = dir / fmt::format("full_{}.wav", finalize);
    std::optional<std::string> error;
    std::uint64_t on_disk = 0;
    {
      test::FileSizeLimit limit(room);
      auto w = Writer::create(path);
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
    const auto bytes = test::read_file(path);
    EXPECT_EQ(bytes.size(), room);
    EXPECT_EQ(on_disk, 12338u);
    EXPECT_EQ(u32_at(bytes, 40), 2u * 12338u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 2u * 12338u);
    auto r = test::read_wav(path);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->samples.size(), 12338u);
    EXPECT_EQ(r->samples.back(), 12337);
  }
}

TEST(WavWriter, CreateFailsInMissingFolder) {
  test::TempDir dir;
  auto w = Writer::create(dir / "missing" / "x.wav");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().find("No such file or directory"), std::string::npos);
}

// A recording's failure shows the system's code with its reason; an engine file's, the
// reason alone (the texts the transcription errors carry).
TEST(WavWriter, SystemFailuresReadInTheFormOfTheirFiles) {
  test::TempDir dir;
  struct Case {
    const char* name;
    WriterOptions options;
    std::string error;
  };
  for (const auto& c : {Case{"recording", WriterOptions{}, "No such file or directory (os error 2)"},
                        Case{"engine file", kBulkFile, "No such file or directory"}}) {
    SCOPED_TRACE(c.name);
    auto w = Writer::create(dir / "missing" / "x.wav", c.options);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(ReadWav, TakesTheFileLengthWhenSizeFieldsAreZero) {
  // A crashed recording: header with zero sizes, samples after it.
  test::TempDir dir;
  auto path = dir / "crash.wav";
  {
    auto w = Writer::create(path);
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
  auto r = test::read_wav(path);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->samples.size(), 10000u);
  EXPECT_EQ(r->samples[9999], 9999);
}

TEST(WavFloatToI16, SixteenBitRule) {
  struct Case {
    float in;
    int16_t out;
  };
  for (auto [in, out] : {Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{1.2f, 32767},
                         Case{-1.2f, -32768}, Case{1.0f, 32767}, Case{-1.0f, -32767},
                         Case{-1.5f, -32768}, Case{0.0f, 0}, Case{std::nanf(""), 0},
                         Case{std::numeric_limits<float>::infinity(), 32767},
                         Case{-std::numeric_limits<float>::infinity(), -32768}}) {
    EXPECT_EQ(float_to_i16(in), out) << in;
  }
  // Read (÷ 32768) and written (× 32767) again: trunc(v × 32767 / 32768).
  for (int v : {-32768, -12345, -1, 1, 2, 16384, 32767}) {
    float read = static_cast<float>(v) / 32768.0f;
    EXPECT_EQ(float_to_i16(read), static_cast<int16_t>(static_cast<long long>(v) * 32767 / 32768)) << v;
  }
}

}  // namespace
}  // namespace tw::wav
