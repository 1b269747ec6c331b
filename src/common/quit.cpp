// The process-wide quit signal and the temporary files it removes.
#include "common/quit.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace tw::common {

namespace {

std::atomic<bool> g_quit{false};

// The files being written. The signal is set under this lock, so a registration either
// comes before the quit (and its file is removed by it) or is refused.
struct QuitRemovals {
  std::mutex mutex;
  std::set<std::filesystem::path> files;
};
QuitRemovals& removals() {
  static QuitRemovals* r = new QuitRemovals;  // outlives every thread
  return *r;
}

}  // namespace

void request_quit() {
  auto& r = removals();
  std::lock_guard lock(r.mutex);
  g_quit.store(true);
  for (const auto& f : r.files) ::unlink(f.c_str());
  r.files.clear();
}

bool quit_requested() { return g_quit.load(); }

std::string cancelled_by_quit(std::string_view what) { return fmt::format("{} cancelled: {}", what, kQuitting); }

QuitRemoval::QuitRemoval(QuitRemoval&& other) noexcept : file_(std::exchange(other.file_, {})) {}

QuitRemoval& QuitRemoval::operator=(QuitRemoval&& other) noexcept {
  if (this != &other) {
    drop();
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

void QuitRemoval::drop() {
  if (file_.empty()) return;
  auto& r = removals();
  std::lock_guard lock(r.mutex);
  r.files.erase(file_);
  file_.clear();
}

std::expected<QuitRemoval, int> remove_at_quit(const std::filesystem::path& file) {
  auto& r = removals();
  std::lock_guard lock(r.mutex);
  if (g_quit.load()) return std::unexpected(ECANCELED);
  r.files.insert(file);
  QuitRemoval removal;
  removal.file_ = file;
  return removal;
}

}  // namespace tw::common
