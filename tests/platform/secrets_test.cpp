// The per-user key file that protects stored secrets: where it lives, made private on first
// use and refused when others can reach it; round trips, another user's key and altered
// bytes.
#include "platform/secrets/secrets.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(secrets::key_file_path(), dir_ / "xdg" / "com.tallywick.app" / "secret.key");
}

TEST_F(SecretsTest, WithoutAHomeFolderThereIsNoKeyFileAtAll) {
  // Never a shared folder such as /tmp, where another user could have planted the key.
  ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  env.set("TMPDIR", dir_.path().string());
  auto sealed = secrets::protect(bytes_of("token"));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), "no folder for the key file: neither XDG_CONFIG_HOME nor HOME is set to an absolute folder");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.tallywick.app"));
  env.set("XDG_CONFIG_HOME", "relative/config");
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

}  // namespace
}  // namespace tw::test
