// The repair in place of a recording's header sizes against the table of hostile and
// damaged headers: only the canonical layout's two size fields are mended, and whatever
// the repair did, the reader still finds exactly what the file held.
#include "wav/wav.hpp"

#include "support/hostile_wav.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::wav {
namespace {

TEST(WavHeaderRepair, MendsOnlyTheCanonicalSizesAndKeepsWhatTheFileHolds) {
  test::TempDir dir;
  for (const auto& c : test::hostile_wav::hostile_cases()) {
    SCOPED_TRACE(c.name);
    const auto path = test::write_file(dir / "case.wav", c.bytes);
    const std::vector<std::int16_t> expected =
        c.held ? test::hostile_wav::held_samples(*c.held) : std::vector<std::int16_t>{};

    ASSERT_TRUE(repair_header_sizes(path).has_value() || !c.held);
    auto after = read_i16_samples(path);
    EXPECT_EQ(after.has_value(), c.held.has_value());
    if (after && c.held) {
      EXPECT_EQ(*after, expected);
    }
    const std::string repaired = test::read_file(path);
    if (c.bytes.size() >= 44 && (c.bytes.compare(12, 4, "fmt ") != 0 || c.bytes.compare(36, 4, "data") != 0)) {
      EXPECT_EQ(repaired, c.bytes) << "a layout other than the canonical one is left byte for byte";
    }
  }
}

}  // namespace
}  // namespace tw::wav
