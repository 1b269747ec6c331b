// The "dpapi:" stored form over the per-user secret box.
#include "storage/secrets.hpp"

#include "common/base64.hpp"
#include "platform/secrets/secrets.hpp"
#include "records/json.hpp"

#include <fmt/format.h>

namespace tw::storage {
namespace {

records::StorageError io_other(std::string text) {
  return records::StorageError(records::IoError::custom(records::IoError::Kind::Other, std::move(text)));
}

}  // namespace

std::expected<std::string, records::StorageError> dpapi_protect(std::string_view plaintext) {
  auto bytes = platform::secrets::protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
  if (!bytes) return std::unexpected(io_other(fmt::format("DPAPI encryption failed: {}", bytes.error())));
  return base64::encode(std::span<const uint8_t>(*bytes));
}

std::expected<std::string, records::StorageError> dpapi_unprotect(std::string_view text) {
  auto bytes = base64::decode(text);
  // Only the canonical form is accepted: stray low bits in the last character are refused.
  if (!bytes || base64::encode(std::span<const uint8_t>(*bytes)) != text)
    return std::unexpected(io_other("DPAPI decode failed: invalid Base64 text"));
  auto plain = platform::secrets::unprotect(*bytes);
  if (!plain) return std::unexpected(io_other(fmt::format("DPAPI decryption failed: {}", plain.error())));
  std::string out(plain->begin(), plain->end());
  if (!records::is_valid_utf8(out))
    return std::unexpected(io_other("DPAPI utf8 failed: invalid utf-8 sequence in the unprotected bytes"));
  return out;
}

}  // namespace tw::storage
