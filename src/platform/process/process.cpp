// Child processes: fork and exec on one spawner thread (a parent-death signal ends each
// child with this process), pipes, environment, nice level, process groups, time-out,
// bounded output, and the end of every child at quit.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"

extern char** environ;

namespace tw::platform {
namespace {

constexpr const char* kTarget = "tallywick_lib::platform::process";

ProcessError make_error(ProcessError::Kind kind, int err, std::string_view what = {}) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return ProcessError{kind, err, std::move(text)};
}

// Once per process: writing to a child that has gone away must give EPIPE, not end this
// process; and descriptors 0 to 2 must be taken, so that a pipe never lands on them (a
// dup2 onto itself would leave it close-on-exec and the child without that stream).
void prepare_process_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
      }
    }
  });
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
};

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    for (const auto& name : options.env_unset)
      if (name == key) return true;
    for (const auto& [name, value] : options.env_set)
      if (name == key) return true;
    return false;
  };
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!overridden(*e)) env.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

// The children that run and are not reaped yet. A quit ends them all and refuses new ones.
struct ChildRegistry {
  std::mutex mu;
  std::set<pid_t> pids;
  bool closed = false;
};
ChildRegistry& children() {
  static ChildRegistry* r = new ChildRegistry();  // used until the very end of the process
  return *r;
}

// Every fork happens on this one thread. A parent-death signal fires when the thread that
// forked ends, not the process: a pool thread or a short-lived helper would take its
// children with it. This thread lives as long as the process.
class SpawnerThread {
 public:
  SpawnerThread() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "tw-spawner");
      loop();
    }).detach();
  }
  void run(const std::function<void()>& job) {
    Request r{&job};
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    cv_.notify_all();
    cv_.wait(lock, [&] { return r.done; });
  }

 private:
  struct Request {
    const std::function<void()>* job;
    bool done = false;
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*r->job)();
      lock.lock();
      r->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

void run_on_spawner(const std::function<void()>& job) {
  static SpawnerThread* spawner = new SpawnerThread();  // never ends before the process
  spawner->run(job);
}

// What a child reports before its program runs.
struct ChildReport {
  int stage;
  int err;
};
constexpr int kNiceFailed = 1;
constexpr int kFatal = 2;

// Reaps the child; the errno of a failed waitpid otherwise (its status is then unknown).
// It leaves the registry once it has ended but before its pid is freed, so a quit's kill
// never reaches a process that took the pid over.
// `ended_by_quit` tells whether the quit had ended the children by then.
std::expected<int, int> reap(pid_t pid, bool* ended_by_quit = nullptr) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(children().mu);
    children().pids.erase(pid);
    if (ended_by_quit) *ended_by_quit = children().closed;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class StdinMode { Null, Pipe };

// In a forked child: every descriptor above the standard three is closed when the
// program is executed. Only system calls, as a child of a threaded process may make.
void mark_inherited_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range's flag (before 5.11): one descriptor at a time.
  struct rlimit limit {};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (top == RLIM_INFINITY || top > 65536) top = 65536;
  for (int fd = 3; fd < static_cast<int>(top); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::expected<Spawned, ProcessError> spawn_child(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options,
                                                 StdinMode stdin_mode) {
  if (argv.empty() || argv[0].empty()) {
    return std::unexpected(make_error(ProcessError::Kind::Spawn, EINVAL, "empty command line"));
  }
  prepare_process_once();

  std::string program = argv[0];
  if (options.search_path && program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return std::unexpected(make_error(ProcessError::Kind::Spawn, ENOENT, program));
    program = found->string();
  }

  Pipe in, out, err;
  if ((stdin_mode == StdinMode::Pipe && !in.open()) || !out.open() || !err.open()) {
    return std::unexpected(make_error(ProcessError::Kind::Io, errno, "pipe"));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = build_environment(options);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  const int nice = nice_level(options.priority);

  // The child tells of a failure before its program runs through this pipe (closed on exec).
  Pipe report;
  if (!report.open()) return std::unexpected(make_error(ProcessError::Kind::Io, errno, "pipe"));

  pid_t pid = -1;
  int fork_errno = 0;
  bool refused = false;
  const pid_t parent = ::getpid();
  run_on_spawner([&] {
    std::lock_guard lock(children().mu);
    if (children().closed) {
      refused = true;
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      // The child, until exec: only calls that are safe after a fork of a threaded process.
      // It dies with the spawner thread, which lives as long as this process: a program
      // never outlives the program that started it, however that one ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      auto fail = [&](int stage, int err) {
        const ChildReport r{stage, err};
        (void)!::write(report.write_end, &r, sizeof r);
      };
      // A group of its own (id = the child's pid), so a time-out or a kill also reaches
      // the programs the child starts.
      ::setpgid(0, 0);
      // Default signal handling and nothing blocked, whatever this process's threads set
      // up (an ignored SIGPIPE would otherwise be inherited).
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      if (stdin_mode == StdinMode::Pipe) {
        ::dup2(in.read_end, STDIN_FILENO);
      } else {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) {
          ::dup2(null_fd, STDIN_FILENO);
          ::close(null_fd);
        }
      }
      ::dup2(out.write_end, STDOUT_FILENO);
      ::dup2(err.write_end, STDERR_FILENO);
      // Nothing of this process but the three streams reaches the program: a descriptor
      // that some thread opened without close-on-exec (an iostream, a library's file, a
      // listing's folder) would otherwise stay open in it for its whole run. Marked, not
      // closed, so the report pipe still tells of a failed exec.
      mark_inherited_descriptors_close_on_exec();
      if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
        fail(kFatal, errno);
        ::_exit(127);
      }
      // Lowered before the program's first instruction, so every thread it starts runs
      // at the lowered level too.
      if (nice != 0 && ::setpriority(PRIO_PROCESS, 0, nice) != 0) fail(kNiceFailed, errno);
      ::execve(program.c_str(), args.data(), envp.data());
      fail(kFatal, errno);
      ::_exit(127);
    }
    if (pid < 0) fork_errno = errno;
    else children().pids.insert(pid);
  });
  if (refused) return std::unexpected(make_error(ProcessError::Kind::Spawn, ECANCELED, "the program is quitting"));
  if (pid < 0) return std::unexpected(make_error(ProcessError::Kind::Spawn, fork_errno, program));
  close_fd(report.write_end);
  int nice_errno = 0;
  int fatal_errno = 0;
  for (;;) {
    ChildReport r{};
    const ssize_t n = ::read(report.read_end, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.stage == kNiceFailed) nice_errno = r.err;
    else fatal_errno = r.err;
  }
  if (fatal_errno != 0) {
    (void)reap(pid);
    return std::unexpected(make_error(ProcessError::Kind::Spawn, fatal_errno, program));
  }
  if (nice_errno != 0) {
    tw::log::warn(kTarget, "spawn: could not lower child priority",
                  {{"pid", pid}, {"nice", nice}, {"error", std::strerror(nice_errno)}});
  }

  Spawned s;
  s.pid = pid;
  s.stdin_fd = std::exchange(in.write_end, -1);
  s.stdout_fd = std::exchange(out.read_end, -1);
  s.stderr_fd = std::exchange(err.read_end, -1);
  return s;
}

void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

ProcessError wait_error(int err) { return make_error(ProcessError::Kind::Wait, err, "waitpid"); }

// Kills the child's process group, and the child itself in case it left the group. Only
// while the child is not reaped: until then its pid cannot name another process or group.
void kill_group(pid_t pid) {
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
void append_capped(std::string& sink, uint64_t& dropped, const char* data, size_t n, size_t limit) {
  size_t room = sink.size() < limit ? limit - sink.size() : 0;
  size_t kept = std::min(room, n);
  sink.append(data, kept);
  dropped += n - kept;
}

// Reads what is available from `fd` into `sink`; returns false at end of file or error.
bool drain_once(int fd, std::string& sink, uint64_t& dropped, size_t limit) {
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
int ms_until(std::optional<Clock::time_point> at, int fallback) {
  if (!at) return fallback;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  return fallback < 0 ? ms : std::min(ms, fallback);
}

}  // namespace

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
  auto spawned = spawn_child(argv, options,
                             options.stdin_data ? StdinMode::Pipe : StdinMode::Null);
  if (!spawned) return std::unexpected(spawned.error());
  Spawned s = *spawned;
  if (options.on_spawn) options.on_spawn(s.pid);
  ExitWatch watch(s.pid);

  ProcessResult result;
  std::string_view pending_in = options.stdin_data ? std::string_view(*options.stdin_data)
                                                   : std::string_view{};
  if (s.stdin_fd >= 0) {
    ::fcntl(s.stdin_fd, F_SETFL, ::fcntl(s.stdin_fd, F_GETFL) | O_NONBLOCK);
    if (pending_in.empty()) close_fd(s.stdin_fd);
  }

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  // Set once the child has ended: reading stops then even if a program it started still
  // holds the pipes.
  std::optional<Clock::time_point> stop_reading;

  std::optional<ProcessError> io_error;
  while (s.stdout_fd >= 0 || s.stderr_fd >= 0) {
    const auto now = Clock::now();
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

    int wait_ms = ms_until(stop_reading, ms_until(deadline, watch.tick_ms()));
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      io_error = make_error(ProcessError::Kind::Io, errno, "poll");
      break;
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0 &&
        !drain_once(s.stdout_fd, result.stdout_text, result.stdout_dropped_bytes, kMaxCapturedStreamBytes))
      close_fd(s.stdout_fd);
    if (err_idx >= 0 && fds[err_idx].revents != 0 &&
        !drain_once(s.stderr_fd, result.stderr_text, result.stderr_dropped_bytes, kMaxCapturedStreamBytes))
      close_fd(s.stderr_fd);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t n = ::write(s.stdin_fd, pending_in.data(), pending_in.size());
      if (n > 0) pending_in.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) close_fd(s.stdin_fd);
    }
    bool look = exit_idx >= 0 ? fds[exit_idx].revents != 0 : watch.tick_ms() >= 0;
    if (!stop_reading && look && watch.exited()) stop_reading = Clock::now() + kOutputGraceAfterExit;
  }
  close_fd(s.stdin_fd);
  close_fd(s.stdout_fd);
  close_fd(s.stderr_fd);
  // A child may close its outputs and keep running: the time-out still applies.
  while (deadline && !result.timed_out && !io_error && !watch.exited()) {
    if (Clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    if (watch.fd() >= 0) {
      pollfd pfd{watch.fd(), POLLIN, 0};
      ::poll(&pfd, 1, ms_until(deadline, -1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ExitWatch::kTickMs));
    }
  }
  if (result.timed_out || io_error) kill_group(s.pid);
  bool quit = false;
  auto status = reap(s.pid, &quit);
  if (io_error) return std::unexpected(*io_error);
  if (!status) return std::unexpected(wait_error(status.error()));
  decode_status(*status, result);
  result.cancelled = quit && result.term_signal.has_value();
  if (result.timed_out) {
    tw::log::warn(kTarget, "run_process: child killed after time-out",
                  {{"program", argv[0]}, {"timeout_ms", options.timeout->count()}});
  }
  if (result.stdout_dropped_bytes > 0 || result.stderr_dropped_bytes > 0) {
    tw::log::warn(kTarget, "run_process: output over the capture limit dropped",
                  {{"program", argv[0]},
                   {"stdout_dropped_bytes", result.stdout_dropped_bytes},
                   {"stderr_dropped_bytes", result.stderr_dropped_bytes}});
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::State {
  explicit State(pid_t child) : pid(child), watch(child) {}

  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::string stdout_buffer;
  bool stdout_eof = false;
  ExitWatch watch;  // used by the owning thread only
  std::optional<Clock::time_point> stop_reading;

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
  bool ended_by_quit = false;

  void reap_locked() {
    if (reaped) return;
    auto r = reap(pid, &ended_by_quit);
    if (r) status = *r;
    else wait_errno = r.error();
    reaped = true;
  }

  void stop_stderr() {
    if (stop_write_fd >= 0) {
      char byte = 1;
      while (::write(stop_write_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      close_fd(stop_write_fd);
    }
    if (stderr_thread.joinable()) stderr_thread.join();
    close_fd(stop_read_fd);
  }

  // Reads more of standard output into `sink`: false once it has ended (end of file, or
  // the child's end plus the grace time), true when data came; TimedOut past `deadline`.
  std::expected<bool, ProcessError> read_stdout(std::string& sink, uint64_t& dropped, size_t limit,
                                                std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (stdout_eof || stdout_fd < 0) return false;
      const auto now = Clock::now();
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
      int ready = ::poll(fds, count, ms_until(stop_reading, ms_until(deadline, watch.tick_ms())));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(make_error(ProcessError::Kind::Io, errno, "poll"));
      }
      bool look = count == 2 ? fds[1].revents != 0 : watch.tick_ms() >= 0;
      if (!stop_reading && look && watch.exited()) stop_reading = Clock::now() + kOutputGraceAfterExit;
      if (fds[0].revents != 0) {
        if (drain_once(stdout_fd, sink, dropped, limit)) return true;
        stdout_eof = true;
        return false;
      }
    }
  }

  ~State() {
    close_fd(stdin_fd);
    {
      std::lock_guard lock(reap_mutex);
      if (!reaped && pid > 0) {
        kill_group(pid);
        reap_locked();
      }
    }
    close_fd(stdout_fd);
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
    return std::unexpected(make_error(ProcessError::Kind::Io, errno, "pipe"));
  }
  auto spawned = spawn_child(argv, options, StdinMode::Pipe);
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
      append_capped(raw->stderr_text, raw->stderr_dropped_bytes, buf, static_cast<size_t>(n),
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
    return std::unexpected(make_error(ProcessError::Kind::Closed, EBADF, "stdin"));
  }
  while (!data.empty()) {
    ssize_t n = ::write(state_->stdin_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error(ProcessError::Kind::Io, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ChildProcess::close_stdin() {
  if (state_) close_fd(state_->stdin_fd);
}

std::expected<std::optional<std::string>, ProcessError> ChildProcess::read_line(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!state_) return std::optional<std::string>{};
  State& st = *state_;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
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
  close_fd(st.stdin_fd);
  append_capped(result.stdout_text, result.stdout_dropped_bytes, st.stdout_buffer.data(),
                st.stdout_buffer.size(), kMaxCapturedStreamBytes);
  st.stdout_buffer.clear();
  for (;;) {
    auto more = st.read_stdout(result.stdout_text, result.stdout_dropped_bytes, kMaxCapturedStreamBytes,
                               std::nullopt);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  close_fd(st.stdout_fd);
  st.stdout_eof = true;
  // Wait for the end without reaping, so kill() from another thread stays possible (and
  // can never hit a reused pid) until the reap below.
  st.watch.wait();
  if (!st.stop_reading) st.stop_reading = Clock::now() + kOutputGraceAfterExit;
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
  if (!st.status) return std::unexpected(wait_error(st.wait_errno));
  decode_status(*st.status, result);
  result.cancelled = st.ended_by_quit && result.term_signal.has_value();
  return result;
}

std::size_t end_all_children() {
  std::lock_guard lock(children().mu);
  children().closed = true;
  for (pid_t pid : children().pids) kill_group(pid);
  return children().pids.size();
}

void ChildProcess::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->reap_mutex);
  if (!state_->reaped && state_->pid > 0) kill_group(state_->pid);
}

}  // namespace tw::platform
