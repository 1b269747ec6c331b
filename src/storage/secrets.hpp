// Protection of stored secrets: the stored form is "dpapi:" followed by standard Base64 of
// the protected bytes (the per-user secretbox of platform/secrets).
#pragma once

#include "records/errors.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tw::storage {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Protects the UTF-8 text and returns the Base64 text, without the prefix. Fails with the
// I/O error "DPAPI encryption failed: {}".
std::expected<std::string, records::StorageError> dpapi_protect(std::string_view plaintext);

// Reverses dpapi_protect (Base64 text without the prefix). Fails with the I/O errors
// "DPAPI decode failed: {}", "DPAPI decryption failed: {}" or "DPAPI utf8 failed: {}".
std::expected<std::string, records::StorageError> dpapi_unprotect(std::string_view base64_text);

// True when the stored text carries the "dpapi:" prefix.
inline bool is_protected_text(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

}  // namespace tw::storage
