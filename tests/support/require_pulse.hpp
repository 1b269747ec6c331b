// For the tests that need the PulseAudio daemon of scripts/test-services: REQUIRE_PULSE()
// skips the case without a reachable server, except under scripts/test, which starts one
// and requires it (TALLYWICK_REQUIRE_PULSE).
#pragma once

#include "platform/audio/pulse_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#define REQUIRE_PULSE()                                                                       \
  do {                                                                                        \
    ::tw::platform::audio::PulseBackend probe;                                                \
    if (!probe.server_reachable()) {                                                          \
      if (std::getenv("TALLYWICK_REQUIRE_PULSE")) FAIL() << "no PulseAudio server reachable"; \
      GTEST_SKIP() << "no PulseAudio server reachable";                                       \
    }                                                                                         \
  } while (0)
