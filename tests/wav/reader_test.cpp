// The one reader: whole files as 16-bit samples, unfinished and cut-short files read to
// what they hold, and the header checks with their texts.
#include "wav/wav.hpp"

#include "support/wav_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::wav {
namespace {

TEST(WavReadI16Samples, RoundTripsSixteenBitSamplesAndReportsErrors) {
  test::TempDir dir;
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345, -2222};
  test::write_wav16(dir / "a.wav", samples);
  auto read = read_i16_samples(dir / "a.wav");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, samples);

  // A channel file whose writer has not finalised it yet (both sizes still 0) reads in full.
  auto unfinished = test::read_file(dir / "a.wav");
  for (std::size_t off : {4u, 40u}) unfinished.replace(off, 4, std::string(4, '\0'));
  test::write_file(dir / "open.wav", unfinished);
  auto open = read_i16_samples(dir / "open.wav");
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(*open, samples);

  auto missing = read_i16_samples(dir / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Failed to open " + (dir / "none.wav").string() + ": "));

  // Cut the data short (a full disk): the header promises more samples than the file
  // holds, and the samples that are there are read.
  auto bytes = test::read_file(dir / "a.wav");
  test::write_file(dir / "short.wav", bytes.substr(0, bytes.size() - 5));
  auto truncated = read_i16_samples(dir / "short.wav");
  ASSERT_TRUE(truncated.has_value()) << truncated.error();
  EXPECT_EQ(*truncated, std::vector<int16_t>(samples.begin(), samples.begin() + 4));

  // 244 bytes claiming 4 GB of samples: nothing is reserved beyond what the file can hold.
  std::string huge = bytes.substr(0, 44) + std::string(200, '\x01');
  for (std::size_t off : {4u, 40u}) huge.replace(off, 4, std::string("\xF0\xFF\xFF\xFF", 4));
  test::write_file(dir / "huge.wav", huge);
  auto claimed = read_i16_samples(dir / "huge.wav");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(claimed->size(), 100u);
  EXPECT_LE(claimed->capacity(), 122u);
}

using test::le32;
using test::riff_wave;
using test::riff_chunk;

// A `fmt ` body of 16 kHz: tag, channels, rate, byte rate, block align, bits, the block
// align given apart from the channels and bits so that it can disagree with them.
std::string fmt_fields(std::uint16_t tag, std::uint16_t channels, std::uint16_t block_align, std::uint16_t bits) {
  return test::le16(tag) + test::le16(channels) + le32(16000) + le32(16000u * block_align) + test::le16(block_align) +
         test::le16(bits);
}

// Every refusal of a header names its cause; the layout reader, which decodes no samples,
// refuses the same files up to the format checks and takes the rest.
TEST(WavReader, RefusesEachBrokenHeaderWithItsOwnText) {
  test::TempDir dir;
  const std::string pcm16 = riff_chunk("fmt ", 16, fmt_fields(1, 1, 2, 16));
  const std::string data = riff_chunk("data", 4, std::string(4, '\x01'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    bool layout_reads;  // read_layout takes the file
  };
  const std::vector<Case> cases = {
      {"shorter than a RIFF header", "RIFF", "no RIFF tag found", false},
      {"another container", "RIFX" + le32(40) + "WAVE" + pcm16 + data, "no RIFF tag found", false},
      {"not WAVE", "RIFF" + le32(40) + "AVI " + pcm16 + data, "no WAVE tag found", false},
      {"fmt under 16 bytes", riff_wave(riff_chunk("fmt ", 8, std::string(8, '\0')) + data), "invalid fmt chunk size", false},
      {"fmt past the end", riff_wave(riff_chunk("fmt ", 1000, fmt_fields(1, 1, 2, 16))),
       "fmt chunk runs past the end of the file", false},
      {"extensible fmt of 16 bytes", riff_wave(riff_chunk("fmt ", 16, fmt_fields(0xFFFE, 1, 2, 16)) + data),
       "invalid extensible fmt chunk", false},
      {"12-bit PCM", riff_wave(riff_chunk("fmt ", 16, fmt_fields(1, 1, 2, 12)) + data), "unsupported bits per sample", true},
      {"64-bit float", riff_wave(riff_chunk("fmt ", 16, fmt_fields(3, 1, 8, 64)) + data), "unsupported float sample width",
       true},
      {"A-law", riff_wave(riff_chunk("fmt ", 16, fmt_fields(6, 1, 1, 8)) + data), "unsupported audio format", true},
      {"no channels", riff_wave(riff_chunk("fmt ", 16, fmt_fields(1, 0, 2, 16)) + data), "invalid channel count 0", true},
      {"block align of another layout", riff_wave(riff_chunk("fmt ", 16, fmt_fields(1, 2, 2, 16)) + data),
       "invalid block align", true},
      {"data before fmt", riff_wave(data + pcm16), "data chunk before fmt chunk", false},
      {"no fmt", riff_wave(riff_chunk("LIST", 4, "INFO")), "no fmt chunk found", false},
      {"no data", riff_wave(pcm16 + riff_chunk("LIST", 4, "INFO")), "no data chunk found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = test::write_file(dir / "case.wav", c.bytes);
    auto reader = Reader::open(path);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), c.error);
    auto layout = read_layout(path);
    EXPECT_EQ(layout.has_value(), c.layout_reads);
    if (!layout) {
      EXPECT_EQ(layout.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw::wav
