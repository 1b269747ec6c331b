// The minute of a time as titles show it.
#include "records/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tw::records {

std::string format_minutes_utc(UtcTime t) {
  using namespace std::chrono;
  const auto minute = floor<minutes>(t);
  const auto day = floor<days>(minute);
  const year_month_day ymd{day};
  const hh_mm_ss<minutes> time{minute - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count());
}

}  // namespace tw::records
