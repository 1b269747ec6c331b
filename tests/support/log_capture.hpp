// Captures the log events written while it lives, so tests can assert on level, target,
// message and fields.
#pragma once

#include "common/log.hpp"

#include <mutex>
#include <string_view>
#include <vector>

namespace tw::test {

class LogCapture {
 public:
  // Lowers the filter to "trace" for the capture's life so every event is seen.
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Event> events() const;
  // Events whose message contains `needle` (and, when given, of that level).
  std::vector<log::Event> find(std::string_view needle) const;
  std::vector<log::Event> find(log::Level level, std::string_view needle) const;
  bool contains(std::string_view needle) const { return !find(needle).empty(); }
  bool contains(log::Level level, std::string_view needle) const { return !find(level, needle).empty(); }
  // True when any message or field value contains `needle` (for "never logged" checks).
  bool any_text_contains(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<log::Event> events_;
  int sink_id_;
};

}  // namespace tw::test
