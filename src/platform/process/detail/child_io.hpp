// What the parts of the child-process module share: the spawner's result, the reap, the
// watch for a child's end and the bounded reading of its outputs.
#pragma once

#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::detail {

inline constexpr const char* kTarget = "tallywick_lib::platform::process";


inline ProcessError make_error(ProcessError::Kind kind, int err, std::string_view what = {}) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return ProcessError{kind, err, std::move(text)};
}

inline void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class StdinMode { Null, Pipe };

// Starts `argv` on the spawner thread with its pipes, or tells why it could not start.
std::expected<Spawned, ProcessError> spawn_child(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options, StdinMode stdin_mode);

// Reaps the child; the errno of a failed waitpid otherwise (its status is then unknown).
// It leaves the registry once it has ended but before its pid is freed, so a quit's kill
// never reaches a process that took the pid over.
// `ended_by_stop` tells whether the quit, or the stop of the run the child was started in,
// had come by then.
std::expected<int, int> reap(pid_t pid, bool* ended_by_stop = nullptr);

inline void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

inline ProcessError wait_error(int err) { return make_error(ProcessError::Kind::Wait, err, "waitpid"); }

// Kills the child's process group, and the child itself in case it left the group. Only
// while the child is not reaped: until then its pid cannot name another process or group.
inline void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Tells when the child has ended, without reaping it. A pidfd makes the end something
// poll can wait for; where the kernel offers none, callers look again every tick.
class ExitWatch {
 public:
  static constexpr int kTickMs = 20;

  // Through syscall(): the C library's own declaration of pidfd_open cannot be linked
  // from C++ in every version.
  explicit ExitWatch(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() { close_fd(fd_); }

  // -1 when there is no pidfd.
  int fd() const { return exited_ ? -1 : fd_; }
  // The poll time-out to use while the end is still awaited: a tick without a pidfd.
  int tick_ms() const { return exited_ || fd_ >= 0 ? -1 : kTickMs; }

  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // A child that can no longer be waited for (ECHILD) has gone as well; reaping it then
    // reports the failure.
    exited_ = r < 0 || info.si_pid == pid_;
    return exited_;
  }

  // Blocks until the child has ended (or cannot be waited for).
  void wait() {
    siginfo_t info{};
    while (!exited_ &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool exited_ = false;
};

// Appends to a captured stream, keeping at most `limit` bytes and counting the rest.
inline void append_capped(std::string& sink, uint64_t& dropped, const char* data, size_t n, size_t limit) {
  size_t room = sink.size() < limit ? limit - sink.size() : 0;
  size_t kept = std::min(room, n);
  sink.append(data, kept);
  dropped += n - kept;
}

// Reads what is available from `fd` into `sink`; returns false at end of file or error.
inline bool drain_once(int fd, std::string& sink, uint64_t& dropped, size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      append_capped(sink, dropped, buf, static_cast<size_t>(n), limit);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `at` for poll, at least 0; `fallback` when there is no such time.
inline int ms_until(std::optional<Clock::time_point> at, int fallback) {
  if (!at) return fallback;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  return fallback < 0 ? ms : std::min(ms, fallback);
}

}  // namespace tw::platform::detail
