// The real PulseAudio backend against the test daemon: its default devices and their
// configurations.
#include "platform/audio/pulse_backend.hpp"
#include "support/require_pulse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::platform::audio {
namespace {

namespace pa = tw::platform::audio;

TEST(PulseBackend, DefaultDevicesAndConfigs) {
  REQUIRE_PULSE();
  pa::PulseBackend b;
  auto in = b.default_input_device(), out = b.default_output_device();
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(out.has_value());
  auto c = b.default_config(*out);
  ASSERT_TRUE(c.has_value());
  EXPECT_GT(c->channels, 0);
  EXPECT_GT(c->sample_rate, 0u);
  EXPECT_TRUE(b.process_loopback_supported());
  EXPECT_FALSE(b.communications_endpoint_name().has_value());
  EXPECT_FALSE(b.default_config(pa::Device{"no_such_sink", "", pa::DeviceKind::Output}).has_value());
}

}  // namespace
}  // namespace tw::platform::audio
