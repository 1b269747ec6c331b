// The engines' form of a recording: which layouts the strict tools take as they are, and
// the canonical copy of the others, which holds every sample of the file bit for bit.
#include "wav/wav.hpp"

#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw::wav {
namespace {

using test::WavForm;

TEST(WavCanonicalCopy, OnlyTheCanonicalHeaderIsEngineReadyAndACopyHoldsEverySample) {
  test::TempDir dir;
  std::vector<std::int16_t> samples(16000 * 3 + 7);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int wobble = static_cast<int>(i % 7);
    samples[i] = static_cast<std::int16_t>(((i / 20) % 2) ? 6000 + wobble : -6000 - wobble);
  }
  const std::string canonical = test::wav_bytes(test::WavLayout{}, test::i16_data(samples));
  for (const auto& c : test::kWavForms) {
    SCOPED_TRACE(c.name);
    const auto in = test::write_file(dir / "in.wav", test::wav_bytes(c.form, {}, test::i16_data(samples)));
    auto layout = read_layout(in);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(is_engine_ready(*layout), c.engine_ready);
    EXPECT_EQ(layout->data_bytes, samples.size() * 2);

    const auto out = dir / "copy.wav";
    ASSERT_TRUE(write_canonical_copy(in, *layout, out).has_value());
    auto copied = read_layout(out);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_TRUE(is_engine_ready(*copied));
    // The copy holds exactly the file's samples, bit for bit, behind the canonical header.
    EXPECT_EQ(read_i16_samples(out).value_or(std::vector<std::int16_t>{}), samples);
    EXPECT_EQ(test::read_file(out), canonical);
  }
}

}  // namespace
}  // namespace tw::wav
