// Logging subscriber: directive parsing, the filter and the spdlog text output.
#include "common/log.hpp"

#include "common/text.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tw::log {
namespace {

struct Directive {
  std::string target;  // empty = every target
  Level level;
};

struct Filter {
  Level default_level = Level::Info;
  std::vector<Directive> directives;  // longest target first
};

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item =
        text::trim_ascii(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        f.default_level = *lvl;
      } else if (valid_target(item)) {
        f.directives.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = text::trim_ascii(item.substr(0, eq));
      auto lvl = parse_level(text::trim_ascii(item.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// A sink with the number of calls of it under way, so that removing it can wait for them:
// its owner is gone once remove_sink returns.
struct SinkSlot {
  explicit SinkSlot(Sink f) : fn(std::move(f)) {}
  Sink fn;
  std::atomic<int> calls{0};
};

// The sinks this thread is calling now (a sink may log, or remove itself).
thread_local std::vector<const SinkSlot*> t_calling;

// One counted call of a sink, uncounted when it goes (also when a sink throws).
class SinkCall {
 public:
  explicit SinkCall(std::shared_ptr<SinkSlot> slot) : slot_(std::move(slot)) { slot_->calls.fetch_add(1); }
  SinkCall(SinkCall&& o) noexcept = default;
  SinkCall& operator=(SinkCall&&) = delete;
  ~SinkCall() {
    if (slot_ && slot_->calls.fetch_sub(1) == 1) slot_->calls.notify_all();
  }
  void operator()(const Event& ev) const {
    t_calling.push_back(slot_.get());
    struct Pop {
      ~Pop() { t_calling.pop_back(); }
    } pop;
    slot_->fn(ev);
  }

 private:
  std::shared_ptr<SinkSlot> slot_;
};

struct State {
  std::shared_mutex mu;
  Filter filter;
  std::map<int, std::shared_ptr<SinkSlot>> sinks;
  int next_sink = 1;
  std::shared_ptr<spdlog::logger> out;
  // Held while a log line goes to standard output, and while write_whole_line writes.
  std::mutex console;
};

State& state() {
  static State s;
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

thread_local std::vector<SpanRecord> t_spans;

}  // namespace

Span::Span(std::string_view name, std::initializer_list<Field> fields) : Span(name, std::vector<Field>(fields)) {}

Span::Span(std::string_view name, std::vector<Field> fields) : depth_(t_spans.size()) {
  t_spans.push_back({std::string(name), std::move(fields)});
}

Span::~Span() {
  if (t_spans.size() > depth_) t_spans.resize(depth_);
}

std::vector<SpanRecord> current_spans() { return t_spans; }

SpanScope::SpanScope(std::vector<SpanRecord> spans) : saved_(std::move(t_spans)) { t_spans = std::move(spans); }

SpanScope::~SpanScope() { t_spans = std::move(saved_); }

std::optional<std::string> Event::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

void set_filter(std::string_view directives) {
  auto parsed = parse_filter(directives);
  std::unique_lock lock(state().mu);
  state().filter = parsed.value_or(Filter{});
}

void init_from_env() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = std::getenv("TALLYWICK_LOG");
    set_filter(env ? env : "info");
    auto logger = std::make_shared<spdlog::logger>("tallywick", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    std::unique_lock lock(state().mu);
    state().out = logger;
  });
}

std::string escaped(std::string_view value) {
  std::size_t plain = 0;
  while (plain < value.size()) {
    auto u = static_cast<unsigned char>(value[plain]);
    if (u < 0x20 || u >= 0x7F || u == '\\') break;
    ++plain;
  }
  if (plain == value.size()) return std::string(value);
  std::string out(value.substr(0, plain));
  out.reserve(value.size() + 8);
  for (std::size_t pos = plain; pos < value.size();) {
    text::CodePoint cp = text::decode_at(value, pos);
    bool malformed = cp.cp == 0xFFFD && value.substr(cp.begin, cp.end - cp.begin) != "\xEF\xBF\xBD";
    bool control = cp.cp < 0x20 || cp.cp == 0x7F || (cp.cp >= 0x80 && cp.cp <= 0x9F) || cp.cp == '\\';
    if (malformed || control)
      for (std::size_t i = cp.begin; i < cp.end; ++i) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
    else
      out.append(value.substr(cp.begin, cp.end - cp.begin));
    pos = cp.end;
  }
  return out;
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(state().mu);
  const Filter& f = state().filter;
  for (const auto& d : f.directives)
    if (target_matches(d.target, target)) return level >= d.level;
  return level >= f.default_level;
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level, target)) return;
  Event ev{level, std::string(target), std::string(message), fields, t_spans};
  std::shared_ptr<spdlog::logger> out;
  std::vector<SinkCall> sinks;
  {
    std::shared_lock lock(state().mu);
    out = state().out;
    // Counted while the lock is held: remove_sink either sees the call or keeps the sink
    // from being found.
    for (auto& [id, slot] : state().sinks) sinks.emplace_back(slot);
  }
  if (out) {
    std::string line;
    for (const auto& sp : ev.spans) {
      line += sp.name;
      if (!sp.fields.empty()) {
        line += '{';
        for (std::size_t i = 0; i < sp.fields.size(); ++i)
          line += fmt::format("{}{}={}", i ? " " : "", sp.fields[i].key, sp.fields[i].value);
        line += '}';
      }
      line += ':';
    }
    if (!ev.spans.empty()) line += ' ';
    line += fmt::format("{}: {}", target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
    std::lock_guard console(state().console);
    out->log(to_spd(level), line);
  }
  for (const auto& call : sinks) call(ev);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  write(level, target, message, std::vector<Field>(fields));
}

void write_whole_line(std::ostream& out, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  std::lock_guard console(state().console);
  // Whatever the C stream still holds goes first, so the line leaves in a write of its own.
  std::fflush(stdout);
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out.flush();
}

int add_sink(Sink sink) {
  std::unique_lock lock(state().mu);
  int id = state().next_sink++;
  state().sinks.emplace(id, std::make_shared<SinkSlot>(std::move(sink)));
  return id;
}

void remove_sink(int id) {
  std::shared_ptr<SinkSlot> slot;
  {
    std::unique_lock lock(state().mu);
    auto it = state().sinks.find(id);
    if (it == state().sinks.end()) return;
    slot = std::move(it->second);
    state().sinks.erase(it);
  }
  // Calls on other threads end before this returns; this thread's own calls (a sink that
  // removes itself) are not waited for.
  const int own = static_cast<int>(std::count(t_calling.begin(), t_calling.end(), slot.get()));
  for (int n = slot->calls.load(); n > own; n = slot->calls.load()) slot->calls.wait(n);
}

}  // namespace tw::log
