// The translation hook has no engine: every request fails the same way, once logged.
#include "translation/translation.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace tw::translation {
namespace {

TEST(TranslationHook, EveryRequestReportsTheMissingSidecarOnce) {
  const TranslationRequest requests[] = {{"", "", ""}, {"Hallo zusammen", "de", "en"}};
  for (const auto& request : requests) {
    test::LogCapture logs;
    auto result = load_translation_engine(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, records::TranslationError::Kind::SidecarNotFound);
    EXPECT_EQ(result.error().message(), "Translation sidecar not found");
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "tallywick_lib::translation");
    EXPECT_EQ(events[0].message, "Translation sidecar not available yet");
  }
}

}  // namespace
}  // namespace tw::translation
