// Child-process runner: argv passing, concurrent draining, environment, folder, nice
// levels, time-outs and the interactive pipe mode.
#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRun, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = run_process({"/bin/echo", "$(id)", "a b", "; ls", "*", "'q'"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->stdout_text, "$(id) a b ; ls * 'q'\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->success());
}

TEST(ProcessRun, ExitCodeAndStderrAreReturned) {
  auto r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "err\n");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on stderr before anything on stdout: a runner that reads stdout first blocks
  // forever once the stderr pipe is full.
  auto r = run_process({"/bin/sh", "-c",
                        "head -c 4194304 /dev/zero >&2; head -c 3000000 /dev/zero"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stderr_text.size(), 4194304u);
  EXPECT_EQ(r->stdout_text.size(), 3000000u);
}

TEST(ProcessRun, MissingProgramIsASpawnError) {
  auto r = run_process({"/nonexistent/whisper-cli", "-h"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(r.error().error_number, ENOENT);
  EXPECT_FALSE(run_process({}).has_value());
}

TEST(ProcessRun, WorkingFolderAndEnvironment) {
  tw::test::TempDir dir;
  setenv("TW_PROCESS_TEST_UNSET", "gone", 1);
  ProcessOptions opts;
  opts.working_dir = dir.path();
  opts.env_set = {{"TW_PROCESS_TEST_VAR", "x=y z"}};
  opts.env_unset = {"TW_PROCESS_TEST_UNSET"};
  auto r = run_process({"/bin/sh", "-c",
                        "pwd; echo \"$TW_PROCESS_TEST_VAR\"; echo \"[${TW_PROCESS_TEST_UNSET-}]\"; "
                        "echo \"${HOME:+home}\""},
                       opts);
  ASSERT_TRUE(r.has_value());
  std::string expected = std::filesystem::canonical(dir.path()).string() + "\nx=y z\n[]\n" +
                         (getenv("HOME") ? "home\n" : "\n");
  EXPECT_EQ(r->stdout_text, expected);

  opts.clear_env = true;
  auto cleared = run_process({"/usr/bin/env"}, opts);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->stdout_text, "TW_PROCESS_TEST_VAR=x=y z\n");
}

TEST(ProcessRun, PriorityBecomesTheChildsNiceLevel) {
  struct Case {
    ProcessPriority priority;
    int nice;
  };
  int base = std::stoi(run_process({"/usr/bin/nice"})->stdout_text);
  for (auto [priority, nice] : {Case{ProcessPriority::Normal, 0},
                                Case{ProcessPriority::BelowNormal, 10},
                                Case{ProcessPriority::Idle, 19}}) {
    EXPECT_EQ(nice_level(priority), nice);
    ProcessOptions opts;
    opts.priority = priority;
    auto r = run_process({"/usr/bin/nice"}, opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::stoi(r->stdout_text), std::min(19, base + nice)) << nice;
  }
  // The level is the child's from its first instruction (a level set once it runs loses
  // the race now and then against a program that reads it at once), and the calling
  // thread keeps its own.
  ProcessOptions lowered;
  lowered.priority = ProcessPriority::BelowNormal;
  for (int i = 0; i < 20; ++i) {
    auto r = run_process({"/usr/bin/nice"}, lowered);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::stoi(r->stdout_text), std::min(19, base + 10)) << "run " << i;
  }
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), base);
}

TEST(ProcessRun, TimeOutKillsTheChild) {
  ProcessOptions opts;
  opts.timeout = 100ms;
  auto r = run_process({"/bin/sleep", "30"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->success());
}

TEST(ProcessRun, OnlyTheThreeStandardStreamsReachTheProgram) {
  // Opened the way an iostream or a library opens a file: without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = run_process({"/bin/sh", "-c", "ls /proc/$$/fd"});
  ::close(leaky);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n");
}

TEST(ProcessRun, StdinDataIsFedAndClosed) {
  ProcessOptions opts;
  opts.stdin_data = std::string(1 << 20, 'a') + "END";
  auto r = run_process({"/bin/cat"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, *opts.stdin_data);
  // Without stdin_data, stdin is /dev/null: cat ends at once.
  auto empty = run_process({"/bin/cat"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stdout_text, "");
}

TEST(ProcessPath, LookupSkipsRelativeEntriesAndTheCurrentFolder) {
  tw::test::TempDir dir;
  auto tool = tw::test::write_file(dir / "tw-fake-tool", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("PATH", (std::string(".::") + old_path).c_str(), 1);
  EXPECT_FALSE(find_in_path("tw-fake-tool").has_value());
  setenv("PATH", (old_path + ":" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(find_in_path("tw-fake-tool"), tool);
  EXPECT_FALSE(find_in_path("a/tw-fake-tool").has_value());
  ProcessOptions opts;
  opts.search_path = true;
  auto r = run_process({"tw-fake-tool"}, opts);
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "hi\n");
}

TEST(ChildProcessTest, JsonLinesRoundTrip) {
  auto child = ChildProcess::spawn(
      {"/bin/sh", "-c", "while read l; do echo \"got:$l\"; echo \"log:$l\" >&2; done; exit 3"});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->write_stdin("{\"a\":1}\n").has_value());
  auto line = child->read_line(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->value_or("<eof>"), "got:{\"a\":1}");
  ASSERT_TRUE(child->write_stdin("two\n").has_value());
  EXPECT_EQ(child->read_line()->value_or("<eof>"), "got:two");
  child->close_stdin();
  EXPECT_FALSE(child->read_line()->has_value());  // end of output
  EXPECT_EQ(child->write_stdin("x").error().kind, ProcessError::Kind::Closed);
  auto result = child->wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stderr_text, "log:{\"a\":1}\nlog:two\n");
}

TEST(ChildProcessTest, ReadTimeOutKillAndWritesToAnEndedChild) {
  auto child = ChildProcess::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  auto line = child->read_line(50ms);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ProcessError::Kind::TimedOut);
  child->kill();
  auto result = child->wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->term_signal, SIGKILL);

  auto gone = ChildProcess::spawn({"/bin/true"});
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->read_line()->has_value());
  // The child has closed its stdin: a write fails with EPIPE instead of killing us.
  std::expected<void, ProcessError> w;
  for (int i = 0; i < 64 && w.has_value(); ++i) w = gone->write_stdin(std::string(65536, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().error_number, EPIPE);
}

TEST(ChildProcessTest, UnterminatedLastLineAndDestructorReaps) {
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "printf 'a\\nb'"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->read_line()->value_or("<eof>"), "a");
  EXPECT_EQ(child->read_line()->value_or("<eof>"), "b");
  EXPECT_FALSE(child->read_line()->has_value());
  pid_t pid;
  {
    auto sleeper = ChildProcess::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(sleeper.has_value());
    pid = sleeper->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, not a zombie
}

}  // namespace
}  // namespace tw::platform

namespace tw::platform {
namespace {

TEST(ProcessText, ExitStatusForms) {
  EXPECT_EQ(format_exit_code(1), "exit code: 1");
  EXPECT_EQ(format_exit_code(0), "exit code: 0");
  EXPECT_EQ(format_exit_code(static_cast<int32_t>(0xC0000005u)), "exit code: 0xc0000005");
  ProcessResult killed;
  killed.term_signal = 9;
  EXPECT_EQ(format_exit_status(killed), "signal: 9");
}

}  // namespace
}  // namespace tw::platform

namespace tw::platform {
namespace {

TEST(ProcessRun, TimeOutAppliesAfterTheChildClosedItsOutputs) {
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(100);
  auto r = run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);

  opts.timeout = std::chrono::milliseconds(5000);
  auto quick = run_process({"/bin/sh", "-c", "exec >&-; exit 4"}, opts);
  ASSERT_TRUE(quick.has_value());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 4);
}

}  // namespace
}  // namespace tw::platform

namespace tw::platform {
namespace {

using test::alive;

// SIGKILL is delivered asynchronously: gives the process a moment to go.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

pid_t first_line_pid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

TEST(ProcessGroup, AChildThatEndsIsNotHeldUpByAGrandchildOnItsPipes) {
  // The background sleep inherits both pipes; the run ends with the shell, not with it.
  ProcessOptions opts;
  opts.timeout = 10s;
  auto r = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; echo err >&2; exit 5"}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_EQ(r->stderr_text, "err\n");
  pid_t grandchild = first_line_pid(r->stdout_text);
  EXPECT_TRUE(alive(grandchild));  // a normal end leaves what the child started alone
  ::kill(grandchild, SIGKILL);

  auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 30 & echo $!; echo err >&2; exit 6"});
  ASSERT_TRUE(child.has_value());
  auto line = child->read_line(5s);
  ASSERT_TRUE(line.has_value() && line->has_value());
  grandchild = first_line_pid(**line);
  auto line_end = child->read_line(5s);  // the grandchild still holds stdout
  ASSERT_TRUE(line_end.has_value());
  EXPECT_FALSE(line_end->has_value());
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(ended->exit_code, 6);
  EXPECT_EQ(ended->stderr_text, "err\n");
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessGroup, TimeOutAndKillEndTheWholeGroup) {
  ProcessOptions opts;
  opts.timeout = 300ms;
  auto r = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  pid_t grandchild = first_line_pid(r->stdout_text);
  EXPECT_TRUE(ends_soon(grandchild));
  ::kill(grandchild, SIGKILL);

  auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 30 & echo $!; wait"});
  ASSERT_TRUE(child.has_value());
  auto line = child->read_line(5s);
  ASSERT_TRUE(line.has_value() && line->has_value());
  grandchild = first_line_pid(**line);
  child->kill();
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->term_signal, SIGKILL);
  EXPECT_TRUE(ends_soon(grandchild));
  ::kill(grandchild, SIGKILL);

  // Destroying a running child ends its group as well.
  {
    auto dropped = ChildProcess::spawn({"/bin/sh", "-c", "sleep 30 & echo $!; wait"});
    ASSERT_TRUE(dropped.has_value());
    auto l = dropped->read_line(5s);
    ASSERT_TRUE(l.has_value() && l->has_value());
    grandchild = first_line_pid(**l);
  }
  EXPECT_TRUE(ends_soon(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessWait, AFailedWaitIsAnErrorNotExitCodeZero) {
  // With SIGCHLD ignored the kernel reaps children itself, so waitpid finds none.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  auto run = run_process({"/bin/false"});
  auto child = ChildProcess::spawn({"/bin/false"});
  std::expected<ProcessResult, ProcessError> waited = std::unexpected(ProcessError{});
  if (child) waited = child->wait();
  sigaction(SIGCHLD, &previous, nullptr);

  ASSERT_FALSE(run.has_value()) << "exit code " << run->exit_code;
  EXPECT_EQ(run.error().kind, ProcessError::Kind::Wait);
  EXPECT_EQ(run.error().error_number, ECHILD);
  ASSERT_TRUE(child.has_value());
  ASSERT_FALSE(waited.has_value()) << "exit code " << waited->exit_code;
  EXPECT_EQ(waited.error().kind, ProcessError::Kind::Wait);
}

TEST(ProcessOutput, EachStreamKeepsAtMostTheCapAndCountsTheRest) {
  const std::string over = std::to_string(kMaxCapturedStreamBytes + 1000);
  const std::string script = "head -c " + over + " /dev/zero; head -c " + over + " /dev/zero >&2; echo tail >&2";
  auto r = run_process({"/bin/sh", "-c", script});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text.size(), kMaxCapturedStreamBytes);
  EXPECT_EQ(r->stdout_dropped_bytes, 1000u);
  EXPECT_EQ(r->stderr_text.size(), kMaxCapturedStreamBytes);
  EXPECT_EQ(r->stderr_dropped_bytes, 1005u);

  auto child = ChildProcess::spawn({"/bin/sh", "-c", script});
  ASSERT_TRUE(child.has_value());
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->stdout_text.size(), kMaxCapturedStreamBytes);
  EXPECT_EQ(ended->stdout_dropped_bytes, 1000u);
  EXPECT_EQ(ended->stderr_text.size(), kMaxCapturedStreamBytes);
  EXPECT_EQ(ended->stderr_dropped_bytes, 1005u);
}

}  // namespace
}  // namespace tw::platform
