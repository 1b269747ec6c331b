// Time texts the store compares and ranges over: a remote change's time against the local
// one, and the stored start times of local calendar days. The store writes its times with
// the records' RFC 3339 forms (records/json.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::storage::detail {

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
