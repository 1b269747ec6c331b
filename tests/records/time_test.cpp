// A title's minute is the UTC minute the time falls in: seconds and fractions are cut, never
// rounded, also before 1970, and the machine's time zone plays no part.
#include "records/time.hpp"

#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tw::records {
namespace {

TEST(RecordsTime, MinutesAreTheUtcMinuteTheTimeFallsIn) {
  using namespace std::chrono;
  const UtcTime morning = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{15};
  struct Case {
    UtcTime at;
    const char* text;
  } cases[] = {
      {morning, "2025-03-01 09:15"},
      {morning + seconds{59} + milliseconds{999}, "2025-03-01 09:15"},
      {morning - nanoseconds{1}, "2025-03-01 09:14"},
      {UtcTime{seconds{1700000000}}, "2023-11-14 22:13"},
      {UtcTime{} - nanoseconds{1}, "1969-12-31 23:59"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59}, "2024-02-29 23:59"},
  };
  for (const char* zone : {"UTC0", "EST5EDT", "Asia/Kolkata"}) {
    test::ScopedTimeZone tz(zone);
    for (const auto& c : cases) EXPECT_EQ(format_minutes_utc(c.at), c.text) << c.text << " in " << zone;
  }
}

}  // namespace
}  // namespace tw::records
