// The serve-mode harness: a test that fails shows what the program printed, without each
// assertion asking for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(ServeModeHarness, FailedTestPrintsTheProgramsLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tw::test::TempDir home;
  auto failing_test = [&] {
    {
      tw::test::RunningApp app(home.path(), "/bin/sh",
                               {.args = {"-c", "echo program-said-this; echo and-this >&2; exec sleep 60"}});
      for (int i = 0; i < 500 && app.err().find("and-this") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ADD_FAILURE() << "a failure of the test";
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(failing_test(), ::testing::ExitedWithCode(0),
              "log of the program .*program-said-this.*and-this.*end of the log");
}

}  // namespace
