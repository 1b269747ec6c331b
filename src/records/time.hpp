// The minute of a time as the program writes it into the titles it gives meetings; the
// time type itself and its RFC 3339 texts are the records' (records/json.hpp).
#pragma once

#include <string>

#include "records/json.hpp"

namespace tw::records {

// "2025-03-01 09:15": the minute of `t` in UTC, whatever the machine's time zone (the
// calendar fields come from the UTC time itself, never through the local time).
std::string format_minutes_utc(UtcTime t);

}  // namespace tw::records
