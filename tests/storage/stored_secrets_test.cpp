// The "dpapi:" stored form of secrets over the key file: two protections of one value
// differ, its decoding and decryption errors, a key file that cannot be used.
#include "common/base64.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tw::test {
namespace {

namespace secrets = platform::secrets;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SecretsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SecretsTest, TwoProtectionsOfOneValueDiffer) {
  secrets::ScopedKeyFile scoped(dir_ / "k.key");
  auto a = storage::dpapi_protect("same").value();
  auto b = storage::dpapi_protect("same").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(storage::dpapi_unprotect(a).value(), "same");
}

TEST_F(SecretsTest, StoredFormErrors) {
  secrets::ScopedKeyFile scoped(dir_ / "k.key");
  auto good = storage::dpapi_protect("value").value();
  ASSERT_EQ(good.size() % 4, 0u);
  std::string stray = base64::encode(std::string_view("ab"));  // "YWI=": change the last data char's low bits
  stray[2] = 'J';
  struct Case {
    std::string text;
    std::string_view prefix;
  };
  std::vector<Case> cases = {
      {"not*base64", "Storage I/O error: DPAPI decode failed: "},
      {good.substr(0, good.size() - 1), "Storage I/O error: DPAPI decode failed: "},
      {" " + good, "Storage I/O error: DPAPI decode failed: "},
      {stray, "Storage I/O error: DPAPI decode failed: "},
      {base64::encode(std::string(64, 'x')), "Storage I/O error: DPAPI decryption failed: "},
  };
  for (const auto& c : cases) {
    auto r = storage::dpapi_unprotect(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, records::StorageError::Kind::Io);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  // Bytes that are not UTF-8 once unprotected.
  auto raw = secrets::protect(bytes_of("\xff\xfe")).value();
  auto r = storage::dpapi_unprotect(base64::encode(std::span<const uint8_t>(raw)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Storage I/O error: DPAPI utf8 failed: ")) << r.error().message();
}

TEST_F(SecretsTest, UnusableKeyFileFailsProtection) {
  auto key = write_file(dir_ / "short.key", "too short");
  secrets::ScopedKeyFile scoped(key);
  auto r = storage::dpapi_protect("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Storage I/O error: DPAPI encryption failed: ")) << r.error().message();
}

}  // namespace
}  // namespace tw::test
