// The conversion chain: the 16-bit rule, the downmix, the resampler's output counts per
// chunk and at the end, and that a tone keeps its frequency through it.
#include "audio/conversion.hpp"
#include "audio/resampler.hpp"
#include "audio_test_util.hpp"

#include <gtest/gtest.h>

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
  std::size_t tail_in, tail_out;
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

  std::vector<double> accum(c.tail_in, 0.1), tail;
  ASSERT_TRUE(resample_tail(*rs, accum, tail).has_value());
  EXPECT_EQ(tail.size(), c.tail_out);
  EXPECT_TRUE(accum.empty());
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerCounts,
                         ::testing::Values(RateCase{48000, 341, 342, 300, 100}, RateCase{44100, 371, 372, 300, 109},
                                           RateCase{16000, 1024, 1024, 300, 300}));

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

}  // namespace
}  // namespace tw::audio
