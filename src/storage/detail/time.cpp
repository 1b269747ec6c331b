// Calendar arithmetic for the store's time texts (proleptic Gregorian, UTC).
#include "storage/detail/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

namespace tw::storage::detail {
namespace {

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(int64_t secs) {
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

bool read_digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

std::string utc_text(int64_t secs) {
  const Civil c = civil_from_seconds(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The local midnight that starts `date` plus `days`, as UTC texts: the earliest and the
// latest instant it can be. They are the same instant unless the zone's clocks change
// within three hours of it; then they lie three hours to either side.
std::optional<std::pair<std::string, std::string>> local_midnight_utc(std::string_view date, int days) {
  unsigned y, m, d;
  if (date.size() != 10 || !read_digits(date, 0, 4, y) || date[4] != '-' || !read_digits(date, 5, 2, m) ||
      date[7] != '-' || !read_digits(date, 8, 2, d))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(y) - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_isdst = -1;
  std::tm check = tm;
  if (::timegm(&check) == -1 || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday) return std::nullopt;
  tm.tm_mday += days;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  constexpr std::time_t kMargin = 3 * 3600;
  auto offset_at = [](std::time_t at) {
    std::tm local{};
    return ::localtime_r(&at, &local) ? local.tm_gmtoff : -1;
  };
  // SQLite reads local dates outside 1971..2036 through an equivalent year of its own.
  const bool steady = y > 1970 && y < 2037 && offset_at(t - kMargin) == offset_at(t + kMargin);
  const int64_t early = steady ? t : t - kMargin, late = steady ? t : t + kMargin;
  if (civil_from_seconds(early).year < 0 || civil_from_seconds(late).year > 9999) return std::nullopt;
  return std::pair{utc_text(early), utc_text(late)};
}

// Seconds since 1970 and the nanoseconds within that second, compared in that order: wide
// enough for any year four digits can name, which a remote text may hold.
using SecondsAndNanos = std::pair<int64_t, uint32_t>;

// Reads "YYYY-MM-DD[T or blank]HH:MM:SS[.fraction][Z|z|+HH:MM|-HH:MM|+HHMM|-HHMM]" (no
// zone: UTC), the forms that SQLite's datetime('now'), the application and the cloud
// service write.
std::optional<SecondsAndNanos> parse_instant(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
      s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      // "+01:00", or "+0100" as some services write it.
      const bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
      unsigned oh, om;
      if (!read_digits(s, pos + 1, 2, oh) || !read_digits(s, pos + (colon ? 4 : 3), 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      offset = (c == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
      pos += colon ? 6 : 5;
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return SecondsAndNanos{secs, nanos};
}

}  // namespace

std::optional<LocalDaysRange> local_days_start_range(std::string_view first, std::string_view last) {
  auto start = local_midnight_utc(first, 0);
  auto end = local_midnight_utc(last, 1);
  if (!start || !end) return std::nullopt;
  return LocalDaysRange{std::move(start->first), std::move(end->second), std::move(start->second),
                        std::move(end->first)};
}

bool remote_is_newer(std::string_view remote, std::string_view local) {
  auto r = parse_instant(remote);
  auto l = parse_instant(local);
  if (r && l) return *r > *l;
  return remote > local;
}

}  // namespace tw::storage::detail
