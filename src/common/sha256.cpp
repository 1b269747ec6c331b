// SHA-256 through libsodium's streaming interface.
#include "common/sha256.hpp"

#include <sodium.h>

#include <fstream>
#include <vector>

namespace tw::common {

namespace {
crypto_hash_sha256_state* as_state(std::array<unsigned char, 512>& raw) {
  static_assert(sizeof(crypto_hash_sha256_state) <= 512);
  return reinterpret_cast<crypto_hash_sha256_state*>(raw.data());
}
}  // namespace

Sha256::Sha256() { crypto_hash_sha256_init(as_state(state_)); }

void Sha256::update(std::string_view data) {
  crypto_hash_sha256_update(as_state(state_), reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(as_state(state_), out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof out);
  for (unsigned char b : out) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

bool sha256_update_from_file(Sha256& hash, const std::filesystem::path& path, std::optional<uint64_t> limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(1 << 20);
  uint64_t left = limit.value_or(UINT64_MAX);
  while (left > 0) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left)));
    const auto n = static_cast<uint64_t>(in.gcount());
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), n));
    left -= n;
  }
  return !in.bad() && (!limit || left == 0);
}

}  // namespace tw::common
