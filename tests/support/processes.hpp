// What the tests ask of the system's process table (/proc): whether a process lives, and
// which children of this process run a program.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tw::test {

// The fields of /proc/<pid>/stat after the command's closing parenthesis ("S 1234 ...":
// state, parent, ...) and the command's name (at most 15 bytes); false when it is gone.
inline bool read_proc_stat(pid_t pid, std::string& comm, char& state, pid_t& parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) return false;
  comm = line.substr(open + 1, close - open - 1);
  state = line[close + 2];
  parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
  return true;
}

// True while `pid` is a live process (a zombie that nobody reaps counts as ended).
inline bool alive(pid_t pid) {
  std::string comm;
  char state = 0;
  pid_t parent = 0;
  return read_proc_stat(pid, comm, state, parent) && state != 'Z';
}

// The children of this process whose command name is `comm` (the file name they were
// started by, cut to 15 bytes), zombies not yet reaped included.
inline std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string found;
    char state = 0;
    pid_t parent = 0;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (read_proc_stat(pid, found, state, parent) && parent == ::getpid() && found == comm.substr(0, 15))
      out.push_back(pid);
  }
  return out;
}

}  // namespace tw::test
