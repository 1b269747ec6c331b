// Time texts the store writes and reads: RFC 3339 in UTC with a "+00:00" offset, and the
// parsing of stored times into instants for comparisons.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::storage::detail {

// Seconds since 1970 plus the nanoseconds within that second.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant now_instant();

// "2023-11-14T22:13:20+00:00"; the fraction (3, 6 or 9 digits) only when not zero. Years
// outside 0..9999 are not representable (nullopt).
std::optional<std::string> format_rfc3339_utc(Instant t);

// "%Y-%m-%d %H:%M" in UTC.
std::optional<std::string> format_minutes_utc(Instant t);

// Reads "YYYY-MM-DD[T or blank]HH:MM:SS[.fraction][Z|z|+HH:MM|-HH:MM|+HHMM|-HHMM]" (no
// zone: UTC), the forms that SQLite's datetime('now'), the application and the cloud
// service write.
std::optional<Instant> parse_instant(std::string_view text);

// Whether a remote change's time is later than the local one: as instants when both read
// as times (a local "YYYY-MM-DD HH:MM:SS" stamp against an RFC 3339 remote one with an
// offset or a fraction), otherwise as texts.
bool remote_is_newer(std::string_view remote, std::string_view local);

// The stored start times ("YYYY-MM-DDTHH:MM:SS..." in UTC) of the local calendar days
// `first` to `last` ("YYYY-MM-DD" each, in this process's time zone), as texts for ranges
// over the start-time index: every start on those days lies in [from, to), and every start
// in [sure_from, sure_to) lies on them. The two are the days' own UTC bounds, except at a
// midnight near which the clocks change: there the outer bound lies three hours beyond it
// and the inner one three hours within, and a start between them is on the days only when
// its local date says so. nullopt when either text is not a valid date.
struct LocalDaysRange {
  std::string from, to;
  std::string sure_from, sure_to;
};
std::optional<LocalDaysRange> local_days_start_range(std::string_view first, std::string_view last);

}  // namespace tw::storage::detail
