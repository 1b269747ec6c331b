// /proc readers and the fake process table.
#include "platform/procinfo/procinfo.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::platform::procinfo {

std::optional<std::string> ProcfsProcessTable::image_path(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(std::filesystem::path(root_) / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

std::optional<std::uint32_t> ProcfsProcessTable::parent_pid(std::uint32_t pid) {
  std::ifstream in(std::filesystem::path(root_) / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may hold spaces and parentheses: the fields
  // after it start behind the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long long ppid = -1;
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

std::shared_ptr<ProcessTable> system_process_table() {
  static std::shared_ptr<ProcessTable> table = std::make_shared<ProcfsProcessTable>();
  return table;
}

void FakeProcessTable::add(std::uint32_t pid, std::optional<std::string> path, std::optional<std::uint32_t> parent) {
  std::lock_guard lk(mu_);
  entries_[pid] = Entry{std::move(path), parent};
}

int FakeProcessTable::parent_queries() const {
  std::lock_guard lk(mu_);
  return parent_queries_;
}

std::optional<std::string> FakeProcessTable::image_path(std::uint32_t pid) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.path;
}

std::optional<std::uint32_t> FakeProcessTable::parent_pid(std::uint32_t pid) {
  std::lock_guard lk(mu_);
  ++parent_queries_;
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.parent;
}

}  // namespace tw::platform::procinfo
