// The conversion chain: the 16-bit rule, the downmix, the resampler's output counts per
// chunk and at the end, that a tone keeps its frequency through it, and that a converted
// file keeps its whole length.
#include "audio/audio_file.hpp"
#include "audio/conversion.hpp"
#include "audio/resampler.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "support/capture_rig.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tw::audio {
namespace {

TEST(ConvertToI16, ClampsScalesAndTruncates) {
  struct Case {
    double in;
    std::int16_t out;
  } cases[] = {{1.0, 32767},  {-1.0, -32767}, {1.5, 32767},   {-1.5, -32767},
               {0.5, 16383},  {-0.5, -16383}, {0.99999, 32766}, {3.0, 32767},
               {0.0, 0},      {0.4, 13106},   {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(convert_to_i16(c.in), c.out) << c.in;
}

TEST(Downmix, AveragesFramesAndDropsTheIncompleteTail) {
  std::vector<float> block(1001);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 == 0) ? 0.5f : -0.25f;
  std::vector<double> mono;
  EXPECT_EQ(downmix_append(block, 2, mono), 1u);
  ASSERT_EQ(mono.size(), 500u);
  EXPECT_DOUBLE_EQ(mono[0], 0.125);
  // Mono input passes through unchanged.
  std::vector<double> m2;
  EXPECT_EQ(downmix_append(std::vector<float>{0.1f, 0.2f}, 1, m2), 0u);
  EXPECT_EQ(m2, (std::vector<double>{static_cast<double>(0.1f), static_cast<double>(0.2f)}));
}

struct RateCase {
  double rate;
  std::size_t low, high;  // output count range per chunk after the first
  std::size_t tail_in;
};

class ResamplerCounts : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerCounts, PerChunkAndAtTheEnd) {
  const auto c = GetParam();
  auto rs = SincResampler::create(16000.0 / c.rate);
  ASSERT_TRUE(rs.has_value());
  std::vector<double> chunk(1024, 0.25), out;
  std::size_t total = 0;
  for (int i = 0; i < 50; ++i) {
    auto n = rs->process(chunk, out);
    ASSERT_TRUE(n.has_value());
    if (i > 0) {
      EXPECT_GE(*n, c.low);
      EXPECT_LE(*n, c.high);
    }
    total += *n;
  }
  EXPECT_EQ(total, out.size());
  // A flat input settles to the same flat output (unity gain).
  EXPECT_NEAR(out.back(), 0.25, 1e-3);

  // The tail brings the whole output to the input's own length at the new rate: the
  // frames that never filled a chunk and those the filter held back are all there.
  std::vector<double> accum(c.tail_in, 0.1), tail;
  ASSERT_TRUE(resample_tail(*rs, accum, tail).has_value());
  const double in_frames = 50.0 * 1024.0 + static_cast<double>(c.tail_in);
  EXPECT_EQ(total + tail.size(), static_cast<std::size_t>(std::ceil(in_frames * 16000.0 / c.rate - 1e-6)));
  EXPECT_TRUE(accum.empty());
  // Nothing left over still flushes the delay, once.
  std::vector<double> none, again;
  ASSERT_TRUE(resample_tail(*rs, none, again).has_value());
  EXPECT_TRUE(again.empty());
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerCounts,
                         ::testing::Values(RateCase{48000, 341, 342, 300}, RateCase{44100, 371, 372, 300},
                                           RateCase{16000, 1024, 1024, 300}, RateCase{8000, 2048, 2048, 0}));

// A file at each rate converts to its own length to within one output sample, and a click
// in its last millisecond survives the conversion.
TEST(ConvertToRecordingFormat, KeepsTheWholeFileToItsLastSample) {
  struct Case {
    int rate;
    int channels;
    int frames;
  };
  const std::vector<Case> cases = {{8000, 1, 8000 + 77}, {11025, 2, 11025 + 300}, {44100, 2, 44100 * 2 + 1},
                                   {48000, 1, 48000 + 1024}};
  tw::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto in = dir / ("in_" + std::to_string(c.rate) + ".wav");
    const auto out = dir / ("out_" + std::to_string(c.rate) + ".wav");
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = c.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(c.frames) * c.channels, 0.0f);
    const int click = c.rate / 1000;
    std::fill(samples.end() - click * c.channels, samples.end(), 0.8f);
    ASSERT_EQ(sf_writef_float(f, samples.data(), c.frames), c.frames);
    sf_close(f);

    ASSERT_TRUE(convert_to_recording_format(in, out).has_value());
    auto wav = tw::test::read_wav(out);
    ASSERT_TRUE(wav.has_value());
    const double expected = static_cast<double>(c.frames) * 16000.0 / c.rate;
    EXPECT_NEAR(static_cast<double>(wav->samples.size()), expected, 1.0);
    // The click's place: the last 2 ms of the converted file.
    int peak = 0;
    for (std::size_t i = wav->samples.size() > 32 ? wav->samples.size() - 32 : 0; i < wav->samples.size(); ++i)
      peak = std::max(peak, std::abs(static_cast<int>(wav->samples[i])));
    EXPECT_GT(peak, 8000);
  }
}

TEST(Resampler, ChunkedResamplingKeepsRemainderAndRejectsBadInput) {
  auto rs = SincResampler::create(1.0 / 3.0);
  ASSERT_TRUE(rs.has_value());
  std::vector<double> accum(2500, 0.0), out;
  ASSERT_TRUE(resample_chunks(*rs, accum, out).has_value());
  EXPECT_EQ(accum.size(), 2500u - 2048u);
  std::vector<double> short_chunk(100);
  EXPECT_FALSE(rs->process(short_chunk, out).has_value());
  EXPECT_FALSE(SincResampler::create(0.0).has_value());
  EXPECT_FALSE(SincResampler::create(-1.0).has_value());
}

TEST(Resampler, ToneKeepsItsFrequencyAndAliasesAreFiltered) {
  auto rs = SincResampler::create(16000.0 / 48000.0);
  ASSERT_TRUE(rs.has_value());
  std::vector<double> in(48000 * 2), out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // 1 kHz passes; 12 kHz is above the 7.6 kHz cutoff and must vanish.
    in[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0) +
            0.3 * std::sin(2 * std::numbers::pi * 12000.0 * i / 48000.0);
  }
  ASSERT_TRUE(resample_chunks(*rs, in, out).has_value());
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 2000; i < out.size(); ++i) pcm.push_back(convert_to_i16(out[i]));
  EXPECT_NEAR(test::dominant_frequency(pcm, 16000.0, 100, 7900, 10), 1000.0, 10.0);
  // 12 kHz would fold onto 4 kHz at 16 kHz.
  EXPECT_LT(test::tone_power(pcm, 16000.0, 4000.0), test::tone_power(pcm, 16000.0, 1000.0) * 1e-4);
}

// The resampler as first written: every output from two table rows, blended linearly, in
// plain scalar arithmetic. The faster paths must agree with it to within one 16-bit step.
std::vector<double> reference_resample(double ratio, const std::vector<double>& input) {
  const std::size_t len = SincResampler::kSincLen, factor = SincResampler::kOversampling, total = len * factor;
  const double cutoff = ratio >= 1.0 ? SincResampler::kCutoff : SincResampler::kCutoff * ratio;
  std::vector<double> y(total);
  double sum = 0.0;
  for (std::size_t x = 0; x < total; ++x) {
    const double xn = static_cast<double>(x), np = static_cast<double>(total), pi = std::numbers::pi;
    const double w = 0.35875 - 0.48829 * std::cos(2 * pi * xn / np) + 0.14128 * std::cos(4 * pi * xn / np) -
                     0.01168 * std::cos(6 * pi * xn / np);
    const double pos = (xn - static_cast<double>(total / 2)) * cutoff / static_cast<double>(factor);
    y[x] = w * w * (pos == 0.0 ? 1.0 : std::sin(pos * pi) / (pos * pi));
    sum += y[x];
  }
  sum /= static_cast<double>(factor);
  std::vector<double> sincs(total);
  for (std::size_t p = 0; p < len; ++p)
    for (std::size_t n = 0; n < factor; ++n) sincs[(factor - n - 1) * len + p] = y[factor * p + n] / sum;

  std::vector<double> buffer(1024 + 2 * len, 0.0), out;
  double last = -static_cast<double>(len / 2);
  const double step = 1.0 / ratio;
  const double end_idx = 1024.0 - static_cast<double>(len + 1) - std::ceil(step);
  for (std::size_t c = 0; c + 1024 <= input.size(); c += 1024) {
    std::copy(buffer.begin() + 1024, buffer.end(), buffer.begin());
    std::copy(input.begin() + static_cast<long>(c), input.begin() + static_cast<long>(c + 1024),
              buffer.begin() + static_cast<long>(2 * len));
    const double* base = buffer.data() + 2 * len;
    double idx = last;
    while (idx < end_idx) {
      idx += step;
      long index = static_cast<long>(std::floor(idx));
      long sub = static_cast<long>(std::floor((idx - std::floor(idx)) * static_cast<double>(factor)));
      const long index0 = index, sub0 = sub;
      if (++sub >= static_cast<long>(factor)) {
        sub -= static_cast<long>(factor);
        index += 1;
      }
      const double frac = idx * static_cast<double>(factor) - std::floor(idx * static_cast<double>(factor));
      double p0 = 0, p1 = 0;
      for (std::size_t k = 0; k < len; ++k) {
        p0 += base[index0 + static_cast<long>(k)] * sincs[static_cast<std::size_t>(sub0) * len + k];
        p1 += base[index + static_cast<long>(k)] * sincs[static_cast<std::size_t>(sub) * len + k];
      }
      out.push_back(p0 + frac * (p1 - p0));
    }
    last = idx - 1024.0;
  }
  return out;
}

TEST(Resampler, AgreesWithTheTwoRowReferenceToOneStepAtEveryRate) {
  // Noise, a sweep and full-scale squares: every phase and both signs near the clamp.
  std::vector<double> input(1024 * 120);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < input.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const double sweep = 0.45 * std::sin(2 * std::numbers::pi * (200.0 + 4000.0 * t) * t);
    const double square = (i / 997) % 2 ? 0.5 : -0.5;
    input[i] = sweep + (i < input.size() / 2 ? square : 0.0) + (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.1;
  }
  // 48 kHz and 96 kHz fold to one phase, 44.1 kHz and 22.05 kHz to 160 and 320, 8 kHz
  // up-samples, and 47.999 kHz has no small rational step.
  for (double rate : {48000.0, 44100.0, 96000.0, 22050.0, 8000.0, 16000.0, 47999.0}) {
    const double ratio = 16000.0 / rate;
    auto rs = SincResampler::create(ratio);
    ASSERT_TRUE(rs.has_value());
    std::vector<double> out;
    for (std::size_t c = 0; c + 1024 <= input.size(); c += 1024)
      ASSERT_TRUE(rs->process(std::span<const double>(input.data() + c, 1024), out).has_value());
    const auto expected = reference_resample(ratio, input);
    ASSERT_EQ(out.size(), expected.size()) << rate;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_LE(std::abs(convert_to_i16(out[i]) - convert_to_i16(expected[i])), 1) << rate << " at " << i;
      ASSERT_NEAR(out[i], expected[i], 1e-9) << rate << " at " << i;
    }
  }
}

}  // namespace
}  // namespace tw::audio
