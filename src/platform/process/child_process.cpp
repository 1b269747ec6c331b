// A child process that runs beside its caller: input written on demand, output read line
// by line, standard error drained by a thread of its own, ended when its owner lets go.
#include "platform/process/process.hpp"

#include "platform/process/detail/child_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw::platform {


struct ChildProcess::State {
  explicit State(pid_t child) : pid(child), watch(child) {}

  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::string stdout_buffer;
  bool stdout_eof = false;
  detail::ExitWatch watch;  // used by the owning thread only
  std::optional<detail::Clock::time_point> stop_reading;

  // Standard error is drained by its own thread until its end, or until a byte arrives on
  // the stop pipe (the child has ended and its grace time passed).
  std::mutex stderr_mutex;
  std::condition_variable stderr_cv;
  bool stderr_done = false;
  std::string stderr_text;
  uint64_t stderr_dropped_bytes = 0;
  std::thread stderr_thread;
  int stop_read_fd = -1;
  int stop_write_fd = -1;

  std::mutex reap_mutex;
  bool reaped = false;
  std::optional<int> status;  // absent when the wait failed
  int wait_errno = 0;
  bool ended_by_stop = false;

  void reap_locked() {
    if (reaped) return;
    auto r = detail::reap(pid, &ended_by_stop);
    if (r) status = *r;
    else wait_errno = r.error();
    reaped = true;
  }

  void stop_stderr() {
    if (stop_write_fd >= 0) {
      char byte = 1;
      while (::write(stop_write_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      detail::close_fd(stop_write_fd);
    }
    if (stderr_thread.joinable()) stderr_thread.join();
    detail::close_fd(stop_read_fd);
  }

  // Reads more of standard output into `sink`: false once it has ended (end of file, or
  // the child's end plus the grace time), true when data came; TimedOut past `deadline`.
  std::expected<bool, ProcessError> read_stdout(std::string& sink, uint64_t& dropped, size_t limit,
                                                std::optional<detail::Clock::time_point> deadline) {
    for (;;) {
      if (stdout_eof || stdout_fd < 0) return false;
      const auto now = detail::Clock::now();
      if (stop_reading && now >= *stop_reading) {
        stdout_eof = true;
        return false;
      }
      if (deadline && now >= *deadline) {
        return std::unexpected(ProcessError{ProcessError::Kind::TimedOut, ETIMEDOUT,
                                            "timed out waiting for output"});
      }
      pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
      nfds_t count = watch.fd() >= 0 ? 2 : 1;
      int ready = ::poll(fds, count, detail::ms_until(stop_reading, detail::ms_until(deadline, watch.tick_ms())));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(detail::make_error(ProcessError::Kind::Io, errno, "poll"));
      }
      bool look = count == 2 ? fds[1].revents != 0 : watch.tick_ms() >= 0;
      if (!stop_reading && look && watch.exited()) stop_reading = detail::Clock::now() + kOutputGraceAfterExit;
      if (fds[0].revents != 0) {
        if (detail::drain_once(stdout_fd, sink, dropped, limit)) return true;
        stdout_eof = true;
        return false;
      }
    }
  }

  ~State() {
    detail::close_fd(stdin_fd);
    {
      std::lock_guard lock(reap_mutex);
      if (!reaped && pid > 0) {
        detail::kill_group(pid);
        reap_locked();
      }
    }
    detail::close_fd(stdout_fd);
    stop_stderr();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                              const ProcessOptions& options) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    return std::unexpected(detail::make_error(ProcessError::Kind::Io, errno, "pipe"));
  }
  auto spawned = detail::spawn_child(argv, options, detail::StdinMode::Pipe);
  if (!spawned) {
    ::close(stop[0]);
    ::close(stop[1]);
    return std::unexpected(spawned.error());
  }
  if (options.on_spawn) options.on_spawn(spawned->pid);
  auto state = std::make_unique<State>(spawned->pid);
  state->stdin_fd = spawned->stdin_fd;
  state->stdout_fd = spawned->stdout_fd;
  state->stop_read_fd = stop[0];
  state->stop_write_fd = stop[1];
  int stderr_fd = spawned->stderr_fd;
  State* raw = state.get();
  state->stderr_thread = std::thread([raw, stderr_fd] {
    char buf[16384];
    auto take = [&](ssize_t n) {
      std::lock_guard lock(raw->stderr_mutex);
      detail::append_capped(raw->stderr_text, raw->stderr_dropped_bytes, buf, static_cast<size_t>(n),
                    kMaxCapturedStreamBytes);
    };
    for (;;) {
      pollfd fds[2] = {{stderr_fd, POLLIN, 0}, {raw->stop_read_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::read(stderr_fd, buf, sizeof buf);
        if (n > 0) {
          take(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // Told to stop: keep what is already in the pipe, then leave.
        pollfd pfd{stderr_fd, POLLIN, 0};
        while (::poll(&pfd, 1, 0) > 0) {
          ssize_t n = ::read(stderr_fd, buf, sizeof buf);
          if (n <= 0) break;
          take(n);
        }
        break;
      }
    }
    ::close(stderr_fd);
    {
      std::lock_guard lock(raw->stderr_mutex);
      raw->stderr_done = true;
    }
    raw->stderr_cv.notify_all();
  });
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::expected<void, ProcessError> ChildProcess::write_stdin(std::string_view data) {
  if (!state_ || state_->stdin_fd < 0) {
    return std::unexpected(detail::make_error(ProcessError::Kind::Closed, EBADF, "stdin"));
  }
  while (!data.empty()) {
    ssize_t n = ::write(state_->stdin_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::make_error(ProcessError::Kind::Io, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ChildProcess::close_stdin() {
  if (state_) detail::close_fd(state_->stdin_fd);
}

std::expected<std::optional<std::string>, ProcessError> ChildProcess::read_line(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!state_) return std::optional<std::string>{};
  State& st = *state_;
  std::optional<detail::Clock::time_point> deadline;
  if (timeout) deadline = detail::Clock::now() + *timeout;
  for (;;) {
    auto nl = st.stdout_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = st.stdout_buffer.substr(0, nl);
      st.stdout_buffer.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    uint64_t unused = 0;
    auto more = st.read_stdout(st.stdout_buffer, unused, std::string::npos, deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (st.stdout_buffer.empty()) return std::optional<std::string>{};
      return std::optional<std::string>(std::exchange(st.stdout_buffer, {}));
    }
  }
}

std::expected<ProcessResult, ProcessError> ChildProcess::wait() {
  ProcessResult result;
  if (!state_) return result;
  State& st = *state_;
  detail::close_fd(st.stdin_fd);
  detail::append_capped(result.stdout_text, result.stdout_dropped_bytes, st.stdout_buffer.data(),
                st.stdout_buffer.size(), kMaxCapturedStreamBytes);
  st.stdout_buffer.clear();
  for (;;) {
    auto more = st.read_stdout(result.stdout_text, result.stdout_dropped_bytes, kMaxCapturedStreamBytes,
                               std::nullopt);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  detail::close_fd(st.stdout_fd);
  st.stdout_eof = true;
  // Wait for the end without reaping, so kill() from another thread stays possible (and
  // can never hit a reused pid) until the reap below.
  st.watch.wait();
  if (!st.stop_reading) st.stop_reading = detail::Clock::now() + kOutputGraceAfterExit;
  {
    std::lock_guard lock(st.reap_mutex);
    st.reap_locked();
  }
  {
    std::unique_lock lock(st.stderr_mutex);
    st.stderr_cv.wait_until(lock, *st.stop_reading, [&] { return st.stderr_done; });
  }
  st.stop_stderr();
  {
    std::lock_guard lock(st.stderr_mutex);
    result.stderr_text = st.stderr_text;
    result.stderr_dropped_bytes = st.stderr_dropped_bytes;
  }
  if (!st.status) return std::unexpected(detail::wait_error(st.wait_errno));
  detail::decode_status(*st.status, result);
  result.cancelled = st.ended_by_stop && result.term_signal.has_value();
  return result;
}

void ChildProcess::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->reap_mutex);
  if (!state_->reaped && state_->pid > 0) detail::kill_group(state_->pid);
}

}  // namespace tw::platform
