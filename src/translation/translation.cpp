// The translation hook without an engine: one warning, then the sidecar-not-found error.
#include "translation/translation.hpp"

#include "common/log.hpp"

namespace tw::translation {

std::expected<Translation, records::TranslationError> load_translation_engine(TranslationRequest request) {
  log::warn("tallywick_lib::translation", "Translation sidecar not available yet");
  // The request is consumed: nothing of it is kept or read.
  [[maybe_unused]] const TranslationRequest discarded = std::move(request);
  return std::unexpected(records::TranslationError::sidecar_not_found());
}

}  // namespace tw::translation
