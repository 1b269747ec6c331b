// One-shot child runs: the program's outputs drained concurrently and bounded, its input
// written, its time-out kept; and the small public helpers (nice levels, exit texts, PATH).
#include "platform/process/process.hpp"

#include "common/log.hpp"
#include "platform/process/detail/child_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace tw::platform {


int nice_level(ProcessPriority priority) {
  switch (priority) {
    case ProcessPriority::Normal: return 0;
    case ProcessPriority::BelowNormal: return 10;
    case ProcessPriority::Idle: return 19;
  }
  return 0;
}

std::string format_exit_code(int32_t code) {
  auto bits = static_cast<uint32_t>(code);
  if ((bits & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

std::string format_exit_status(const ProcessResult& result) {
  if (result.term_signal) return fmt::format("signal: {}", *result.term_signal);
  return format_exit_code(result.exit_code);
}

bool ended_by_stop(const std::expected<ProcessResult, ProcessError>& run) {
  return run ? run->cancelled : run.error().cancelled();
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  std::string_view rest(path_env);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<ProcessResult, ProcessError> run_process(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options) {
  auto spawned = detail::spawn_child(argv, options,
                             options.stdin_data ? detail::StdinMode::Pipe : detail::StdinMode::Null);
  if (!spawned) return std::unexpected(spawned.error());
  detail::Spawned s = *spawned;
  if (options.on_spawn) options.on_spawn(s.pid);
  detail::ExitWatch watch(s.pid);

  ProcessResult result;
  std::string_view pending_in = options.stdin_data ? std::string_view(*options.stdin_data)
                                                   : std::string_view{};
  if (s.stdin_fd >= 0) {
    ::fcntl(s.stdin_fd, F_SETFL, ::fcntl(s.stdin_fd, F_GETFL) | O_NONBLOCK);
    if (pending_in.empty()) detail::close_fd(s.stdin_fd);
  }

  std::optional<detail::Clock::time_point> deadline;
  if (options.timeout) deadline = detail::Clock::now() + *options.timeout;
  // Set once the child has ended: reading stops then even if a program it started still
  // holds the pipes.
  std::optional<detail::Clock::time_point> stop_reading;

  std::optional<ProcessError> io_error;
  while (s.stdout_fd >= 0 || s.stderr_fd >= 0) {
    const auto now = detail::Clock::now();
    if (deadline && now >= *deadline) {
      result.timed_out = true;
      break;
    }
    if (stop_reading && now >= *stop_reading) break;

    pollfd fds[4];
    int count = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1, exit_idx = -1;
    if (s.stdout_fd >= 0) { out_idx = count; fds[count++] = {s.stdout_fd, POLLIN, 0}; }
    if (s.stderr_fd >= 0) { err_idx = count; fds[count++] = {s.stderr_fd, POLLIN, 0}; }
    if (s.stdin_fd >= 0) { in_idx = count; fds[count++] = {s.stdin_fd, POLLOUT, 0}; }
    if (watch.fd() >= 0) { exit_idx = count; fds[count++] = {watch.fd(), POLLIN, 0}; }

    int wait_ms = detail::ms_until(stop_reading, detail::ms_until(deadline, watch.tick_ms()));
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      io_error = detail::make_error(ProcessError::Kind::Io, errno, "poll");
      break;
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0 &&
        !detail::drain_once(s.stdout_fd, result.stdout_text, result.stdout_dropped_bytes, kMaxCapturedStreamBytes))
      detail::close_fd(s.stdout_fd);
    if (err_idx >= 0 && fds[err_idx].revents != 0 &&
        !detail::drain_once(s.stderr_fd, result.stderr_text, result.stderr_dropped_bytes, kMaxCapturedStreamBytes))
      detail::close_fd(s.stderr_fd);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t n = ::write(s.stdin_fd, pending_in.data(), pending_in.size());
      if (n > 0) pending_in.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) detail::close_fd(s.stdin_fd);
    }
    bool look = exit_idx >= 0 ? fds[exit_idx].revents != 0 : watch.tick_ms() >= 0;
    if (!stop_reading && look && watch.exited()) stop_reading = detail::Clock::now() + kOutputGraceAfterExit;
  }
  detail::close_fd(s.stdin_fd);
  detail::close_fd(s.stdout_fd);
  detail::close_fd(s.stderr_fd);
  // A child may close its outputs and keep running: the time-out still applies.
  while (deadline && !result.timed_out && !io_error && !watch.exited()) {
    if (detail::Clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    if (watch.fd() >= 0) {
      pollfd pfd{watch.fd(), POLLIN, 0};
      ::poll(&pfd, 1, detail::ms_until(deadline, -1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(detail::ExitWatch::kTickMs));
    }
  }
  if (result.timed_out || io_error) detail::kill_group(s.pid);
  bool stopped = false;
  auto status = detail::reap(s.pid, &stopped);
  if (io_error) return std::unexpected(*io_error);
  if (!status) return std::unexpected(detail::wait_error(status.error()));
  detail::decode_status(*status, result);
  result.cancelled = stopped && result.term_signal.has_value();
  if (result.timed_out) {
    tw::log::warn(detail::kTarget, "run_process: child killed after time-out",
                  {{"program", argv[0]}, {"timeout_ms", options.timeout->count()}});
  }
  if (result.stdout_dropped_bytes > 0 || result.stderr_dropped_bytes > 0) {
    tw::log::warn(detail::kTarget, "run_process: output over the capture limit dropped",
                  {{"program", argv[0]},
                   {"stdout_dropped_bytes", result.stdout_dropped_bytes},
                   {"stderr_dropped_bytes", result.stderr_dropped_bytes}});
  }
  return result;
}

}  // namespace tw::platform
