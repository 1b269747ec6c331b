#include "support/log_capture.hpp"

namespace tw::test {

LogCapture::LogCapture(std::string_view directives) {
  log::set_filter(directives);
  sink_id_ = log::add_sink([this](const log::Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  });
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_id_);
  log::set_filter("info");
}

std::vector<log::Event> LogCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<log::Event> LogCapture::find(std::string_view needle) const {
  std::vector<log::Event> out;
  for (const auto& e : events())
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  return out;
}

std::vector<log::Event> LogCapture::find(log::Level level, std::string_view needle) const {
  std::vector<log::Event> out;
  for (const auto& e : find(needle))
    if (e.level == level) out.push_back(e);
  return out;
}

bool LogCapture::any_text_contains(std::string_view needle) const {
  for (const auto& e : events()) {
    if (e.message.find(needle) != std::string::npos) return true;
    for (const auto& f : e.fields)
      if (f.value.find(needle) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace tw::test
