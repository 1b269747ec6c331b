// Serve mode's address line on standard output, which the log shares: the user copies the
// line whole, so no log line may land inside it however busy the other threads are.
#include "common/log.hpp"
#include "shell/run.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Standard output (the descriptor, so the log's own stream follows) into a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

TEST(ServeModeAddress, TheLineIsWrittenWholeWhileOtherThreadsLog) {
  test::TempDir tmp;
  log::init_from_env();
  log::set_filter("info");
  constexpr int kLines = 2000;
  const std::string token(64, 'a');
  {
    StdoutToFile redirect(tmp / "stdout.txt");
    std::atomic<bool> stop{false};
    std::atomic<int> logging{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
      loggers.emplace_back([&stop, &logging, t] {
        for (int n = 0; !stop.load(); ++n) {
          log::info("tallywick_lib::sync", "Background work logged meanwhile", {{"thread", t}, {"n", n}});
          if (n == 0) ++logging;
        }
      });
    }
    while (logging.load() < 3) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i)
      shell::print_bridge_address(std::cout, "http://127.0.0.1:" + std::to_string(40000 + i) + "/?token=" + token);
    stop = true;
    for (auto& l : loggers) l.join();
  }
  std::istringstream text(test::read_file(tmp / "stdout.txt"));
  const std::regex whole(R"(Tallywick bridge: http://127\.0\.0\.1:(\d+)/\?token=a{64})");
  int seen = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find("Tallywick bridge") == std::string::npos && line.find("/?token=") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << "a cut address line: " << line;
    EXPECT_EQ(std::stoi(m[1]), 40000 + seen);
    ++seen;
  }
  EXPECT_EQ(seen, kLines);
}

}  // namespace
}  // namespace tw
