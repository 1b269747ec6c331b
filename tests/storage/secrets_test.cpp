// Secret protection: the per-user key file, round trips, foreign keys and tampering, and
// the "dpapi:" stored form with its error texts.
#include "common/base64.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/secrets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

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

TEST_F(SecretsTest, KeyFileIsCreatedPrivateOnFirstUseAndReused) {
  auto key = dir_ / "cfg" / "com.tallywick.app" / "secret.key";
  secrets::ScopedKeyFile scoped(key);
  auto sealed = secrets::protect(bytes_of("token"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  auto before = read_file(key);
  auto opened = secrets::unprotect(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "token");
  EXPECT_EQ(read_file(key), before);
}

TEST_F(SecretsTest, DefaultKeyFileLivesUnderXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(secrets::key_file_path(), dir_ / "xdg" / "com.tallywick.app" / "secret.key");
}

// Sets an environment variable, or removes it when `value` is null, for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST_F(SecretsTest, WithoutAHomeFolderThereIsNoKeyFileAtAll) {
  // Never a shared folder such as /tmp, where another user could have planted the key.
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv shared_tmp("TMPDIR", dir_.path().c_str());
  auto sealed = storage::dpapi_protect("token");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message(),
            "Storage I/O error: DPAPI encryption failed: no folder for the key file: "
            "neither XDG_CONFIG_HOME nor HOME is set to an absolute folder");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.tallywick.app"));
  ScopedEnv relative_xdg("XDG_CONFIG_HOME", "relative/config");
  EXPECT_FALSE(secrets::protect(bytes_of("token")).has_value());
}

TEST_F(SecretsTest, AKeyFileOthersCanReachOrOwnIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"private", 0600, false, ""},
      {"read-only", 0400, false, ""},
      {"world-readable", 0644, false, "is open to other users (mode 0644)"},
      {"group-readable", 0640, false, "is open to other users (mode 0640)"},
      {"group-writable", 0620, false, "is open to other users (mode 0620)"},
      {"planted", 0600, true, "is not owned by this user"},
  };
  for (const auto& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) continue;  // only root can give a file away
    auto key = write_file(dir_ / c.name, std::string(32, 'k'));
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    if (c.foreign_owner) ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    secrets::ScopedKeyFile scoped(key);
    auto sealed = secrets::protect(bytes_of("token"));
    if (c.error.empty()) {
      EXPECT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error();
    } else {
      ASSERT_FALSE(sealed.has_value()) << c.name;
      EXPECT_NE(sealed.error().find(c.error), std::string::npos) << c.name << ": " << sealed.error();
      EXPECT_NE(sealed.error().find(key.string()), std::string::npos) << sealed.error();
    }
  }
}

TEST_F(SecretsTest, AnotherUsersKeyOrAlteredBytesNeverDecrypt) {
  std::vector<uint8_t> sealed;
  {
    secrets::ScopedKeyFile mine(dir_ / "mine.key");
    sealed = secrets::protect(bytes_of("secret")).value();
    auto altered = sealed;
    altered.back() ^= 1;
    EXPECT_FALSE(secrets::unprotect(altered).has_value());
    EXPECT_FALSE(secrets::unprotect(std::span(sealed).first(10)).has_value());
  }
  secrets::ScopedKeyFile theirs(dir_ / "theirs.key");
  EXPECT_FALSE(secrets::unprotect(sealed).has_value());
}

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
