// Structured logging shared by every module: a level, a target (module path such as
// "tallywick_lib::storage"), a message and named fields written as key=value after it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A value fit for one log line: control characters (line breaks, terminal escapes),
// backslashes and bytes that are not UTF-8 written as "\xNN" escapes, everything else
// unchanged. A value taken from a request or a file name can then neither forge a line
// nor drive the terminal that shows the log.
std::string escaped(std::string_view value);

// One named field of an event. Any value fmt can format is accepted; optionals print
// their value or "None". The value is kept escaped (see `escaped`).
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string v) : key(k), value(escaped(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(escaped(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(escaped(v)) {}
  template <typename T>
  Field(std::string_view k, const T& v) : key(k), value(escaped(format_value(v))) {}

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

// One entered span: its name and the fields it was entered with.
struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The spans the event was written in, outermost first.
  std::vector<SpanRecord> spans;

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

// A named scope (a command, a flow): every event written on this thread while it lives
// carries it, printed before the message as `name{key=value}:`. Spans nest; secrets never
// go into their fields.
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  Span(std::string_view name, std::vector<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::size_t depth_;
};

// The spans entered on this thread, outermost first.
std::vector<SpanRecord> current_spans();

// Re-enters spans captured on another thread (work handed to a pool keeps its command's
// span); the thread's own stack is restored when it ends.
class SpanScope {
 public:
  explicit SpanScope(std::vector<SpanRecord> spans);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  std::vector<SpanRecord> saved_;
};

// Wraps `f` so that it runs inside the spans current where it was wrapped.
template <typename F>
auto in_current_spans(F f) {
  return [spans = current_spans(), f = std::move(f)]() mutable {
    SpanScope scope(spans);
    return f();
  };
}

// Writes `line` and its line break to `out` as one piece and flushes it, under the lock
// that the log's own output takes. The log writes to standard output too: a line that the
// user copies from there (serve mode's address) must never have a log line inside it.
void write_whole_line(std::ostream& out, std::string_view line);

// A sink that receives every event that passes the filter (tests install one to capture
// events). Returns an id for remove_sink.
using Sink = std::function<void(const Event&)>;
int add_sink(Sink sink);
// Once this returns the sink is never called again: calls under way on other threads are
// waited for, so what the sink refers to can go.
void remove_sink(int id);

}  // namespace tw::log
