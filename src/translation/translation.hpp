// The translation hook: where a transcript would be translated into the user's target
// language. This version has no translation engine, so every call reports the sidecar
// as missing and the caller carries on untranslated.
#pragma once

#include "records/capture.hpp"
#include "records/errors.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tw::translation {

struct TranslationRequest {
  std::string text;
  std::string source_language;
  std::string target_language;
};

// What a translation engine would answer: the translated text and its language.
struct Translation {
  std::string text;
  std::string language;
};

// Always fails with the sidecar-not-found kind after one warning.
std::expected<Translation, records::TranslationError> load_translation_engine(TranslationRequest request);

// The language pairs the engine offers; without an engine one warning and the
// sidecar-not-found error.
std::expected<std::vector<records::LanguagePair>, records::TranslationError> list_translation_languages();
// Installs one pair's language pack; without an engine one warning and the
// sidecar-not-found error (the pair is not looked at).
std::expected<void, records::TranslationError> install_translation_pack(std::string_view from, std::string_view to);

}  // namespace tw::translation
