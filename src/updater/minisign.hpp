// Signatures of update archives in the minisign format, checked with libsodium's Ed25519.
//
// A public key block is two lines: an untrusted comment, then Base64 of "Ed", the 8-byte key
// id and the 32-byte key. A signature block is four lines: an untrusted comment, Base64 of
// the algorithm ("Ed" signs the file itself, "ED" its BLAKE2b-512 digest), the key id and the
// 64-byte signature, the trusted comment, and Base64 of the 64-byte signature over the
// file's signature followed by the trusted comment's text. minisign writes either form, so
// both are verified; the trusted comment's signature is always required.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key block itself (text), or the Base64 of it as the configuration holds it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text_or_base64);
// The signature block itself (text), or the Base64 of it as update manifests carry it.
std::expected<Signature, std::string> parse_signature(std::string_view text_or_base64);

// What can be checked before the file is there: the key ids match and the trusted
// comment's signature holds (it covers the file's signature and the comment). The failure
// says which.
std::expected<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Verifies `file` against the signature and the key: the key ids match, the file's (or its
// digest's) signature and the trusted comment's signature hold. The failure says which.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);

// The hexadecimal key id as minisign prints it (most significant byte first).
std::string key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace tw::updater
