// A nearly full disk under one folder: a tmpfs of `bytes` mounted there when the test may
// mount (root), else a file-size limit of `bytes` per file for this process. Either way a
// write past the room fails as on a full disk (ENOSPC, or EFBIG with SIGXFSZ ignored).
#pragma once

#include "support/file_size_limit.hpp"

#include <sys/mount.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tw::test {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) limit_ = std::make_unique<FileSizeLimit>(bytes);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::unique_ptr<FileSizeLimit> limit_;
};

}  // namespace tw::test
