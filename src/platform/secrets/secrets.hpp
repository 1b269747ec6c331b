// Protection of stored secrets for the current user: libsodium secretbox under a random
// 32-byte key kept in a per-user key file (mode 0600) outside the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::platform::secrets {

// The key file in use: the override when one is set, else
// $XDG_CONFIG_HOME/com.tallywick.app/secret.key (XDG_CONFIG_HOME defaulting to ~/.config).
// An error when neither names an absolute folder: there is no shared fallback. A key file
// not owned by this user, or open to others in any way, is refused when read.
std::expected<std::filesystem::path, std::string> key_file_path();

// Points the layer at another key file (tests use a temporary one); nullopt restores the
// default location. Affects every later protect/unprotect in the process.
void set_key_file_override(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> key_file_override();

// RAII form of the override for tests; restores the override that was in place before.
class ScopedKeyFile {
 public:
  explicit ScopedKeyFile(std::filesystem::path path) : previous_(key_file_override()) {
    set_key_file_override(std::move(path));
  }
  ~ScopedKeyFile() { set_key_file_override(previous_); }
  ScopedKeyFile(const ScopedKeyFile&) = delete;
  ScopedKeyFile& operator=(const ScopedKeyFile&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Encrypts and authenticates `plaintext`; the result is nonce || MAC || ciphertext. The key
// file is created on first use. The error is a description of what failed.
std::expected<std::vector<uint8_t>, std::string> protect(std::span<const uint8_t> plaintext);

// Reverses protect. Fails for data that this user's key did not protect, or that was changed.
std::expected<std::vector<uint8_t>, std::string> unprotect(std::span<const uint8_t> protected_bytes);

}  // namespace tw::platform::secrets
