// Child processes start here: fork and exec on one spawner thread (a parent-death signal
// ends each child with this process), pipes, environment, nice level, process groups, and
// the end of every child at quit.
#include "platform/process/process.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "platform/process/detail/child_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace tw::platform {
namespace detail {
namespace {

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

// The children that run and are not reaped yet, each with the run it was started in (none
// outside runs). A quit ends them all, a run's stop ends that run's, and once either has
// come no new child of theirs starts.
struct ChildRegistry {
  std::mutex mu;
  std::map<pid_t, std::shared_ptr<common::RunStop>> pids;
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

// The program to execute: argv[0], or what PATH names for it when the options ask.
std::expected<std::string, ProcessError> resolve_program(const std::vector<std::string>& argv,
                                                         const ProcessOptions& options) {
  std::string program = argv[0];
  if (options.search_path && program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return std::unexpected(make_error(ProcessError::Kind::Spawn, ENOENT, program));
    program = found->string();
  }
  return program;
}

// Everything the child needs after the fork, made before it: a forked child of a threaded
// process may not allocate.
struct ExecImage {
  ExecImage(const std::vector<std::string>& argv, const ProcessOptions& options)
      : env_strings(build_environment(options)),
        working_dir(options.working_dir ? options.working_dir->string() : std::string()),
        nice(nice_level(options.priority)),
        idle_scheduling(options.idle_scheduling) {
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  std::vector<char*> args;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::string working_dir;
  int nice = 0;
  bool idle_scheduling = false;
};

// The pipes of one child: standard input (when it is a pipe), output, error, and the
// report pipe through which the child tells of a failure before its program runs.
struct ChildPipes {
  Pipe in, out, err, report;
};

// The child, from the fork until exec: only calls that are safe after a fork of a threaded
// process. It dies with the spawner thread, which lives as long as this process: a program
// never outlives the program that started it, however that one ends.
[[noreturn]] void exec_in_child(const std::string& program, const ExecImage& image, const ChildPipes& pipes,
                                StdinMode stdin_mode, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  auto fail = [&](int stage, int err) {
    const ChildReport r{stage, err};
    (void)!::write(pipes.report.write_end, &r, sizeof r);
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
    ::dup2(pipes.in.read_end, STDIN_FILENO);
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
  }
  ::dup2(pipes.out.write_end, STDOUT_FILENO);
  ::dup2(pipes.err.write_end, STDERR_FILENO);
  // Nothing of this process but the three streams reaches the program: a descriptor
  // that some thread opened without close-on-exec (an iostream, a library's file, a
  // listing's folder) would otherwise stay open in it for its whole run. Marked, not
  // closed, so the report pipe still tells of a failed exec.
  mark_inherited_descriptors_close_on_exec();
  if (!image.working_dir.empty() && ::chdir(image.working_dir.c_str()) != 0) {
    fail(kFatal, errno);
    ::_exit(127);
  }
  // Lowered before the program's first instruction, so every thread it starts runs
  // at the lowered level too.
  if (image.nice != 0 && ::setpriority(PRIO_PROCESS, 0, image.nice) != 0) fail(kNiceFailed, errno);
  if (image.idle_scheduling) {
    // Best effort: without it the nice level alone keeps the child behind other work.
    struct sched_param param {};
    (void)::sched_setscheduler(0, SCHED_IDLE, &param);
  }
  ::execve(program.c_str(), image.args.data(), image.envp.data());
  fail(kFatal, errno);
  ::_exit(127);
}

// Opens the child's pipes, forks and closes this process's copies of the child's ends, all
// in one job of the spawner thread, under the registry's lock (so a quit either sees the
// child in the registry or refuses it). Every fork happens on that thread, so no other
// child is ever forked while this child's ends are open here: none inherits them. A
// sibling holding the write end of this child's report pipe would keep this start
// waiting until the sibling's own program ran (at a lowered priority on a loaded machine,
// seconds), and one holding its output would delay its end of output.
std::expected<pid_t, ProcessError> fork_registered(const std::string& program, const ExecImage& image,
                                                   ChildPipes& pipes, StdinMode stdin_mode) {
  pid_t pid = -1;
  int fork_errno = 0;
  bool refused = false;
  bool no_pipes = false;
  const pid_t parent = ::getpid();
  // The caller's run, read on the caller's thread: the fork happens on the spawner's.
  const std::shared_ptr<common::RunStop> run = common::current_run();
  run_on_spawner([&] {
    std::lock_guard lock(children().mu);
    if (common::quit_requested() || (run && run->requested())) {
      refused = true;
      return;
    }
    if ((stdin_mode == StdinMode::Pipe && !pipes.in.open()) || !pipes.out.open() || !pipes.err.open() ||
        !pipes.report.open()) {
      no_pipes = true;
      fork_errno = errno;
      return;
    }
    pid = ::fork();
    if (pid == 0) exec_in_child(program, image, pipes, stdin_mode, parent);
    if (pid < 0) fork_errno = errno;
    else children().pids.emplace(pid, run);
    close_fd(pipes.in.read_end);
    close_fd(pipes.out.write_end);
    close_fd(pipes.err.write_end);
    close_fd(pipes.report.write_end);
  });
  if (refused) {
    const std::string why = common::quit_requested() ? std::string(common::kQuitting) : std::string(common::kRunCancelled);
    return std::unexpected(make_error(ProcessError::Kind::Spawn, ECANCELED, why));
  }
  if (no_pipes) return std::unexpected(make_error(ProcessError::Kind::Io, fork_errno, "pipe"));
  if (pid < 0) return std::unexpected(make_error(ProcessError::Kind::Spawn, fork_errno, program));
  return pid;
}

// What the child reported before its program ran, read until exec closed the pipe.
struct ChildReports {
  int nice_errno = 0;
  int fatal_errno = 0;
};

ChildReports read_child_reports(int fd) {
  ChildReports out;
  for (;;) {
    ChildReport r{};
    const ssize_t n = ::read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.stage == kNiceFailed) out.nice_errno = r.err;
    else out.fatal_errno = r.err;
  }
  return out;
}

}  // namespace

std::expected<int, int> reap(pid_t pid, bool* ended_by_stop) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(children().mu);
    auto found = children().pids.find(pid);
    const bool run_stopped = found != children().pids.end() && found->second && found->second->requested();
    if (found != children().pids.end()) children().pids.erase(found);
    if (ended_by_stop) *ended_by_stop = common::quit_requested() || run_stopped;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

std::expected<Spawned, ProcessError> spawn_child(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options,
                                                 StdinMode stdin_mode) {
  if (argv.empty() || argv[0].empty()) {
    return std::unexpected(make_error(ProcessError::Kind::Spawn, EINVAL, "empty command line"));
  }
  prepare_process_once();

  auto program = resolve_program(argv, options);
  if (!program) return std::unexpected(program.error());

  const ExecImage image(argv, options);
  ChildPipes pipes;
  auto pid = fork_registered(*program, image, pipes, stdin_mode);
  if (!pid) return std::unexpected(pid.error());
  const ChildReports reports = read_child_reports(pipes.report.read_end);
  if (reports.fatal_errno != 0) {
    (void)reap(*pid);
    return std::unexpected(make_error(ProcessError::Kind::Spawn, reports.fatal_errno, *program));
  }
  if (reports.nice_errno != 0) {
    tw::log::warn(kTarget, "spawn: could not lower child priority",
                  {{"pid", *pid}, {"nice", image.nice}, {"error", std::strerror(reports.nice_errno)}});
  }

  Spawned s;
  s.pid = *pid;
  s.stdin_fd = std::exchange(pipes.in.write_end, -1);
  s.stdout_fd = std::exchange(pipes.out.read_end, -1);
  s.stderr_fd = std::exchange(pipes.err.read_end, -1);
  return s;
}

}  // namespace detail

std::size_t end_all_children() {
  using detail::children;
  // The signal comes before the lock: a start then either registered its child before
  // (and it is killed here) or sees the signal and is refused.
  common::request_quit();
  std::lock_guard lock(children().mu);
  for (const auto& [pid, run] : children().pids) detail::kill_group(pid);
  return children().pids.size();
}

std::size_t end_run_children(const common::RunStop& run) {
  using detail::children;
  std::lock_guard lock(children().mu);
  std::size_t ended = 0;
  for (const auto& [pid, owner] : children().pids) {
    if (owner.get() != &run) continue;
    detail::kill_group(pid);
    ++ended;
  }
  return ended;
}

bool stop_run(common::RunStop& run) {
  // As at the quit, the signal comes before the lock: a start in the run either registered
  // its child before (and it is ended here) or sees the signal and is refused.
  if (!run.request()) return false;
  (void)end_run_children(run);
  return true;
}

}  // namespace tw::platform
