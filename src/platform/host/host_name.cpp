// Host name by gethostname, or the test double's value.
#include "platform/host/host_name.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace tw::platform::host {
namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// Set while a ScopedComputerName lives.
std::optional<std::optional<std::string>>& override_value() {
  static std::optional<std::optional<std::string>> v;
  return v;
}

}  // namespace

std::optional<std::string> computer_name() {
  {
    std::lock_guard lock(override_mutex());
    if (override_value()) return *override_value();
  }
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

ScopedComputerName::ScopedComputerName(std::optional<std::string> name) {
  std::lock_guard lock(override_mutex());
  previous_ = override_value();
  override_value() = std::move(name);
}

ScopedComputerName::~ScopedComputerName() {
  std::lock_guard lock(override_mutex());
  override_value() = std::move(previous_);
}

}  // namespace tw::platform::host
