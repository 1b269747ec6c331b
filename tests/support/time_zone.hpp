// A time zone for the scope of one test, for code that reads the machine's local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tw::test {

// Sets TZ for the scope (SQLite's 'localtime' and the C library read it).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace tw::test
