// Whether a published version is newer than the running one.
#include "updater/version.hpp"

#include <gtest/gtest.h>

using tw::updater::compare_versions;
using tw::updater::parse_version;

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each row: a lower version, then a higher one.
  const std::pair<const char*, const char*> ordered[] = {
      {"0.1.1", "0.1.2"},           {"0.1.2", "0.2.0"},          {"0.9.9", "1.0.0"},
      {"0.1.9", "0.1.10"},          {"1.0.0-alpha", "1.0.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},
      {"0.1.2", "v0.1.3"},
  };
  for (auto [low, high] : ordered) {
    auto a = parse_version(low), b = parse_version(high);
    ASSERT_TRUE(a && b) << low << " " << high;
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << low << " < " << high;
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << high << " > " << low;
  }
  const std::pair<const char*, const char*> equal[] = {{"0.1.2", "v0.1.2"}, {"1.0.0+build.5", "1.0.0"}};
  for (auto [x, y] : equal) EXPECT_EQ(compare_versions(*parse_version(x), *parse_version(y)), std::strong_ordering::equal);
}

TEST(Version, MalformedVersionsAreRefused) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "vv1.2.3",
                          " 1.2.3", "1.2.3 ", "1.2.-3", "1.2.3-a..b", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
  EXPECT_TRUE(parse_version("1.2.3-0.a-b.9+sha.5114f85"));
}
