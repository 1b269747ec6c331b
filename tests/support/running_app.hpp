// The real executable as a child process in serve mode, with its own home, data and
// configuration folders; both output streams are drained on threads of their own so the
// program never blocks on them. Calls go to its bridge with the printed token. In a test
// program, a test that has failed prints the program's log (both streams) once, when the
// harness ends.
#pragma once

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifdef TALLYWICK_GTEST_PROGRAM
#include <gtest/gtest.h>
#endif

namespace tw::test {

class RunningApp {
 public:
  struct Options {
    std::vector<std::string> args = {"--serve"};
    std::vector<std::string> extra_env;
  };

  RunningApp(const std::filesystem::path& home, std::string exe) : RunningApp(home, std::move(exe), Options{}) {}
  RunningApp(const std::filesystem::path& home, std::string exe, Options options) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(), "TALLYWICK_LOG=info",
                                    "PATH=/usr/bin:/bin"};
    // The sanitizers' settings too, so a sanitized build's program reports as the tests do.
    for (const char* pass :
         {"XDG_RUNTIME_DIR", "PULSE_SERVER", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (auto& e : options.extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv = {exe.data()};
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }
  ~RunningApp() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
#ifdef TALLYWICK_GTEST_PROGRAM
    if (::testing::Test::HasFailure()) print_log();
#endif
  }

  // Both streams of the program so far, to standard error, framed by its process id.
  void print_log() {
    const std::string text = out() + err();
    std::fprintf(stderr, "---- log of the program (pid %d) ----\n%s%s---- end of the log (pid %d) ----\n",
                 static_cast<int>(pid_), text.c_str(), text.empty() || text.back() == '\n' ? "" : "\n",
                 static_cast<int>(pid_));
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Waits for the next printed bridge address (a restarted program prints a new one);
  // false when the program ended first.
  bool wait_for_address(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      std::string text = out().substr(seen_);
      if (std::regex_search(text, m, url)) {
        port = std::stoi(m[1]);
        token = m[2];
        seen_ += static_cast<std::size_t>(m.position(0) + m.length(0));
        return true;
      }
      if (pid_ <= 0) return false;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  httplib::Result call(const std::string& command, const std::string& args, int timeout_secs = 30) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(timeout_secs, 0);
    return c.Post("/ipc/" + command, {{"X-Tallywick-Token", token}}, args, "application/json");
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

  // The exit code, or -N when the process died by signal N.
  int wait_exit() {
    if (pid_ <= 0) return -1;
    if (!exited_) {
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }

  // The exit code as wait_exit gives it, or nothing when the process still runs after
  // `limit` (it is then killed, so the test goes on).
  std::optional<int> wait_exit_within(std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_) {
      kill(pid_, SIGKILL);
      wait_exit();
      return std::nullopt;
    }
    return wait_exit();
  }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  int port = 0;
  std::string token;

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::size_t seen_ = 0;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

}  // namespace tw::test
