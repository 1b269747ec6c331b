// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace tw::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (creating parent folders); returns the path.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Makes `path` a file of `size` zero bytes.
void write_zeros(const std::filesystem::path& path, std::uintmax_t size);
// The names of the entries of `dir`.
std::set<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace tw::test
