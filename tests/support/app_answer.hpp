// A command called through a running program's bridge, answered as JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/running_app.hpp"

namespace tw::test {

// The command's answer as JSON; fails the test and answers null when the bridge or the
// command failed.
inline nlohmann::json app_answer(RunningApp& app, const std::string& command, const nlohmann::json& args,
                                 int timeout_secs = 60) {
  auto r = app.call(command, args.dump(), timeout_secs);
  EXPECT_TRUE(r) << command << ": no answer";
  if (!r) return nullptr;
  EXPECT_EQ(r->status, 200) << command << ": " << r->body;
  return r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json(nullptr);
}

}  // namespace tw::test
