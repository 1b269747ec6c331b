// Child processes for every external program of the system: argv only (never a shell),
// standard output and standard error drained concurrently, priority as nice levels.
// Each child leads a process group of its own, so ending it ends what it started too, and
// none outlives this process.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::common {
class RunStop;
}

namespace tw::platform {

// Priority classes of child processes. On Linux they are nice levels.
enum class ProcessPriority { Normal, BelowNormal, Idle };

// Normal → 0, BelowNormal → 10, Idle → 19.
int nice_level(ProcessPriority priority);

// At most this much of each output stream is kept; the rest is counted and dropped, so a
// runaway child cannot fill this process's memory.
inline constexpr size_t kMaxCapturedStreamBytes = size_t{16} << 20;

// Once the child itself has ended, its outputs are read for this long at most: a program
// it left running in the background may hold the pipes open for any length of time.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{250};

struct ProcessOptions {
  // Folder the child starts in; the caller's folder when absent.
  std::optional<std::filesystem::path> working_dir;
  // When true the child starts with an empty environment plus `env_set`; otherwise it
  // inherits this process's environment with `env_unset` removed and `env_set` applied.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  ProcessPriority priority = ProcessPriority::Normal;
  // The child runs in the idle scheduling class: it gets only the processor time no other
  // work of the machine wants (work done in the background while the user is busy).
  bool idle_scheduling = false;
  // The child's process group is killed when it runs longer; no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // argv[0] without a '/' is looked up on PATH (absolute folders only, never the
  // current folder). Otherwise argv[0] is used as given.
  bool search_path = false;
  // One-shot runs only: bytes written to the child's standard input, which is then
  // closed. Absent: standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Called with the child's pid right after it started (e.g. to keep a list of running
  // children); runs on the calling thread.
  std::function<void(pid_t)> on_spawn;
};

struct ProcessResult {
  // The exit status; -1 when the child ended by a signal (see `term_signal`).
  int exit_code = -1;
  std::optional<int> term_signal;
  // True when the child was killed because the time-out passed.
  bool timed_out = false;
  // True when the program's quit (end_all_children) or the stop of the run it was started
  // in (stop_run) ended the child: its run was cut short, it did not fail.
  bool cancelled = false;
  // The first kMaxCapturedStreamBytes of each stream, and how many bytes came after them.
  std::string stdout_text;
  std::string stderr_text;
  uint64_t stdout_dropped_bytes = 0;
  uint64_t stderr_dropped_bytes = 0;

  bool success() const { return exit_code == 0 && !term_signal && !timed_out; }
};

struct ProcessError {
  enum class Kind {
    Spawn,      // the program could not be started (missing, not executable, ...)
    Io,         // a pipe failed while talking to the child
    Closed,     // standard input already closed or never opened
    TimedOut,   // an interactive read passed its time-out
    Wait,       // the child's end could not be collected (its status is unknown)
  };
  Kind kind = Kind::Spawn;
  int error_number = 0;  // errno when one applies
  std::string message;   // readable text, e.g. "No such file or directory"

  // The start was refused because the quit has begun or the caller's run was stopped.
  bool cancelled() const { return kind == Kind::Spawn && error_number == ECANCELED; }
};

// On first use the runner ignores SIGPIPE in this process (writes to a child that has
// ended then fail with EPIPE); children start with default signal handling.

// Runs a program to its end and returns its exit status and both outputs.
// Blocks the calling thread; both pipes are read while waiting, so neither fills up.
std::expected<ProcessResult, ProcessError> run_process(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options = {});

// The exit status as error texts show it: "exit code: 1"; a code with bit 31 set in
// lower-case hexadecimal, "exit code: 0xc0000005"; a child ended by a signal
// "signal: 9".
std::string format_exit_code(int32_t code);
std::string format_exit_status(const ProcessResult& result);

// Whether the quit or the stop of the caller's run cut this run short: it ended the child
// (`cancelled`), or refused its start. Such a run is cancelled, not failed.
bool ended_by_stop(const std::expected<ProcessResult, ProcessError>& run);

// At quit: raises the quit signal (common::request_quit) if it is not up yet, from which
// on every start fails ("the program is quitting"), and kills every child that still runs
// (with its process group); how many were running. Each child also dies with this
// process, however it ends (a parent-death signal).
std::size_t end_all_children();

// Every child runs in the run of the thread that started it (common::current_run), and the
// threads of a run start none once it is stopped ("its run was cancelled").
// Stops `run` (common::RunStop::request) and kills its children that still run, each with
// its process group; false when the run was stopped or sealed before, and nothing is done.
bool stop_run(common::RunStop& run);
// Kills the children of `run` that still run; how many.
std::size_t end_run_children(const common::RunStop& run);

// Looks `name` up in the PATH folders, skipping empty and relative entries (so the
// current folder is never searched). Returns the first executable regular file.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// A running child with pipes kept open: standard input and standard output are used by
// the caller (e.g. one JSON object per line), standard error is drained in the
// background. `options.timeout` and `options.stdin_data` do not apply here; read_line
// takes its own time-out. Destroying a running child kills its group and reaps it.
// read_line, write_stdin and wait belong to one thread; kill may come from any thread.
class ChildProcess {
 public:
  static std::expected<ChildProcess, ProcessError> spawn(const std::vector<std::string>& argv,
                                                         const ProcessOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `data` to the child's standard input.
  std::expected<void, ProcessError> write_stdin(std::string_view data);
  // Closes standard input so the child sees end of input.
  void close_stdin();

  // Next line of standard output without its "\n" (a trailing "\r" is kept). At end of
  // output returns the unterminated rest if any, then std::nullopt. Output counts as
  // ended kOutputGraceAfterExit after the child itself has ended.
  std::expected<std::optional<std::string>, ProcessError> read_line(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Closes standard input, reads standard output to its end, waits for the child and
  // returns its status with the output not yet read by read_line and stderr (each kept
  // up to kMaxCapturedStreamBytes).
  std::expected<ProcessResult, ProcessError> wait();

  // Sends SIGKILL to the child's process group (no effect once the child has been reaped).
  void kill();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tw::platform
