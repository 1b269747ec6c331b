// The translation hook without an engine: one warning, then the sidecar-not-found error.
#include "translation/translation.hpp"

#include "common/log.hpp"

namespace tw::translation {

namespace {
constexpr const char* kTarget = "tallywick_lib::translation";
}

std::expected<Translation, records::TranslationError> load_translation_engine(TranslationRequest request) {
  log::warn(kTarget, "Translation sidecar not available yet");
  // The request is consumed: nothing of it is kept or read.
  [[maybe_unused]] const TranslationRequest discarded = std::move(request);
  return std::unexpected(records::TranslationError::sidecar_not_found());
}

std::expected<std::vector<records::LanguagePair>, records::TranslationError> list_translation_languages() {
  log::warn(kTarget, "Translation sidecar not available yet");
  return std::unexpected(records::TranslationError::sidecar_not_found());
}

std::expected<void, records::TranslationError> install_translation_pack(std::string_view, std::string_view) {
  log::warn(kTarget, "Translation sidecar not available yet");
  return std::unexpected(records::TranslationError::sidecar_not_found());
}

}  // namespace tw::translation
