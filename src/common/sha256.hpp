// SHA-256 of data fed in pieces (downloads are checked as they stream), as lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything fed so far as 64 lower-case hex digits; the state is spent.
  std::string hex_digest();

 private:
  alignas(64) std::array<unsigned char, 512> state_{};
};

std::string sha256_hex(std::string_view data);
// Feeds the first `limit` bytes of a file (all when absent); false when it cannot be read.
bool sha256_update_from_file(Sha256& hash, const std::filesystem::path& path,
                             std::optional<uint64_t> limit = std::nullopt);

}  // namespace tw::common
