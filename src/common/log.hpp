// Structured logging shared by every module: a level, a target (module path such as
// "tallywick_lib::storage"), a message and named fields written as key=value after it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// One named field of an event. Any value fmt can format is accepted; optionals print
// their value or "None".
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <typename T>
  Field(std::string_view k, const T& v) : key(k), value(format_value(v)) {}

 private:
  template <typename T>
  static std::string format_value(const T& v) {
    if constexpr (requires { v.has_value(); *v; }) {
      return v.has_value() ? format_value(*v) : std::string("None");
    } else {
      return fmt::format("{}", v);
    }
  }
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, if present.
  std::optional<std::string> field(std::string_view key) const;
};

// Installs the process-wide subscriber once. The filter comes from the directives in the
// environment variable TALLYWICK_LOG ("info", "warn,tallywick_lib::storage=debug", ...);
// an unset variable or any unparsable directive gives "info".
void init_from_env();

// Replaces the filter with the given directives (same syntax and fallback as above).
void set_filter(std::string_view directives);

// True when an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  write(Level::Error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  write(Level::Warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  write(Level::Info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  write(Level::Debug, target, message, f);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  write(Level::Trace, target, message, f);
}

// A sink that receives every event that passes the filter (tests install one to capture
// events). Returns an id for remove_sink.
using Sink = std::function<void(const Event&)>;
int add_sink(Sink sink);
void remove_sink(int id);

}  // namespace tw::log
