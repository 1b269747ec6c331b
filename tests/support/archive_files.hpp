// Archives written byte by byte for the archive checks' tests: tar members of any kind,
// name and declared size (what no tree on disk can hold without privileges, or what tar
// would not write), and their bzip2 form.
#pragma once

#include "platform/process/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test {

// One member of a tar archive written by hand, for what no tree on disk can hold without
// privileges (device nodes, foreign owners) or what tar would not write (a member below a
// link, a size the contents do not have).
struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '3' character device, '5' folder, '6' FIFO
  unsigned mode = 0644;
  std::string content;
  std::string link;
  unsigned uid = 0;
  std::optional<uint64_t> declared_size;  // instead of the content's
};

inline std::string tar_bytes(const std::vector<TarMember>& given) {
  // Names and link texts past 100 bytes travel in GNU long-name entries before theirs.
  std::vector<TarMember> members;
  for (const auto& m : given) {
    if (m.name.size() > 100) members.push_back({"././@LongLink", 'L', 0644, m.name + '\0'});
    if (m.link.size() > 100) members.push_back({"././@LongLink", 'K', 0644, m.link + '\0'});
    members.push_back(m);
  }
  std::string out;
  for (const auto& m : members) {
    std::string h(512, '\0');
    auto put = [&](size_t at, size_t width, std::string_view v) {
      h.replace(at, std::min(width, v.size()), v.substr(0, width));
    };
    auto octal = [&](size_t at, size_t width, uint64_t v) { put(at, width, fmt::format("{:0{}o}", v, width - 1)); };
    put(0, 100, m.name);
    octal(100, 8, m.mode);
    octal(108, 8, m.uid);
    octal(116, 8, m.uid);
    const uint64_t size = m.declared_size.value_or(m.content.size());
    if (size < (uint64_t{1} << 33)) {
      octal(124, 12, size);
    } else {  // the base-256 form of large sizes
      h[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    octal(136, 12, 1767225600);
    h[156] = m.type;
    put(157, 100, m.link);
    put(257, 8, std::string_view("ustar  \0", 8));
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, 8, fmt::format("{:06o}", sum));
    h[154] = '\0';
    out += h;
    out += m.content;
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline std::string bzip2(const std::string& bytes) {
  auto r = platform::run_process({"bzip2", "-c"}, {.search_path = true, .stdin_data = bytes});
  EXPECT_TRUE(r && r->success());
  return r ? r->stdout_text : std::string();
}

}  // namespace tw::test
