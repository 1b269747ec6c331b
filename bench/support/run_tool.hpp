// A program of the system run by a benchmark beside the code it is compared with (curl),
// waited for, with how it went.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace tw::bench {

enum class ToolRun { Ok, NotFound, Failed };

// Runs the program args[0], looked up on PATH, with `args` and waits for it; Failed when it
// did not exit with 0.
inline ToolRun run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return ToolRun::NotFound;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ToolRun::Ok : ToolRun::Failed;
}

}  // namespace tw::bench
