// Process queries of meeting detection: a process's executable path and its parent. Linux
// answers them from /proc (`exe`, and the parent field of `stat`); a table set up front
// stands in for it in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tw::platform::procinfo {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The full path of the process's executable; nothing when it cannot be read (no such
  // process, another user's process).
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // The parent's process id; nothing when the process cannot be found.
  virtual std::optional<std::uint32_t> parent_pid(std::uint32_t pid) = 0;
};

// /proc of this machine (`root` lets tests read a prepared folder).
class ProcfsProcessTable final : public ProcessTable {
 public:
  explicit ProcfsProcessTable(std::string root = "/proc") : root_(std::move(root)) {}
  std::optional<std::string> image_path(std::uint32_t pid) override;
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) override;

 private:
  std::string root_;
};

std::shared_ptr<ProcessTable> system_process_table();

class FakeProcessTable final : public ProcessTable {
 public:
  struct Entry {
    std::optional<std::string> path;    // absent: the path cannot be read
    std::optional<std::uint32_t> parent;  // absent: the process is not in the table's walk
  };
  // Adds or replaces a process.
  void add(std::uint32_t pid, std::optional<std::string> path, std::optional<std::uint32_t> parent = 1);
  int parent_queries() const;

  std::optional<std::string> image_path(std::uint32_t pid) override;
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) override;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, Entry> entries_;
  int parent_queries_ = 0;
};

}  // namespace tw::platform::procinfo
