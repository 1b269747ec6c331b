// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build data
// after "+") and their precedence, for deciding whether a published version is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored in comparisons
};

// Parses a version; one leading "v" is accepted, as release manifests often write it.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a pre-release is lower than its release, identifiers
// compared numerically when both are digits, else as text, numbers below text, a shorter
// list below a longer one with the same start. Build data never counts.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// The version as text (without a leading "v").
std::string version_text(const Version& v);

}  // namespace tw::updater
