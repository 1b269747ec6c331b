// Update signatures: both forms minisign writes verify against the configured key, and any
// change to the file, the signature, the trusted comment or the key is refused.
#include "updater/minisign.hpp"

#include "updater/update_fixture.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tw;

namespace {

std::string decoded(const std::string& b64) {
  auto bytes = base64::decode(b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::expected<void, std::string> verify(const std::string& pubkey, const std::string& signature, const fs::path& file) {
  auto key = updater::parse_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = updater::parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  return updater::verify_file(*key, *sig, file);
}

}  // namespace

TEST(Minisign, PlainAndPrehashedSignaturesVerify) {
  test::TempDir tmp;
  test::SigningKey key;
  for (std::string content : {std::string(), std::string("small"), std::string(3 * 1024 * 1024 + 17, 'x')}) {
    auto file = test::write_file(tmp / "update.tar.gz", content);
    for (bool prehashed : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, prehashed {}", content.size(), prehashed));
      EXPECT_TRUE(verify(key.pubkey_base64(), key.sign(content, prehashed), file));
      // The blocks themselves are read as well as their Base64.
      EXPECT_TRUE(verify(decoded(key.pubkey_base64()), decoded(key.sign(content, prehashed)), file));
    }
  }
  // The configuration's form: 152 characters of Base64.
  EXPECT_EQ(key.pubkey_base64().size(), 152u);
  auto parsed = updater::parse_public_key(key.pubkey_base64());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(updater::key_id_text(parsed->key_id), key.id_text());
}

TEST(Minisign, ChangedFileSignatureCommentOrKeyIsRefused) {
  test::TempDir tmp;
  test::SigningKey key, other;
  const std::string content = "the update archive";
  auto file = test::write_file(tmp / "update.tar.gz", content);
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    const std::string good = key.sign(content, prehashed);
    ASSERT_TRUE(verify(key.pubkey_base64(), good, file));

    // Another file.
    auto changed = test::write_file(tmp / "changed.tar.gz", "the update archivE");
    auto r = verify(key.pubkey_base64(), good, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update's signature does not match the downloaded file");

    // Another key (its own id), and another key with the same id.
    r = verify(other.pubkey_base64(), good, file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signed with key " + key.id_text()), std::string::npos) << r.error();
    test::SigningKey impostor;
    impostor.take_id_of(key);
    r = verify(key.pubkey_base64(), impostor.sign(content, prehashed), file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update's signature does not match the downloaded file");

    // The trusted comment changed after signing.
    std::string block = decoded(good);
    auto at = block.find("file:update.tar.gz");
    ASSERT_NE(at, std::string::npos);
    block.replace(at, 18, "file:other.tar.gz!");
    r = verify(key.pubkey_base64(), base64::encode(block), file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update signature's trusted comment has been altered");
  }
}

TEST(Minisign, MalformedBlocksAreRefused) {
  test::SigningKey key;
  const std::string sig = decoded(key.sign("x"));
  const std::string pub = decoded(key.pubkey_base64());
  const std::string bad_signatures[] = {
      "",
      "not base64 at all!",
      base64::encode("untrusted comment: x\n"),
      base64::encode(sig.substr(0, sig.rfind('\n', sig.size() - 2))),     // no global signature
      base64::encode(std::string(sig).replace(sig.find("trusted comment: timestamp"), 9, "comment: ")),
      base64::encode("untrusted comment: x\nRVdz\ntrusted comment: y\nAAAA\n"),  // lines of the wrong size
  };
  for (const auto& s : bad_signatures) EXPECT_FALSE(updater::parse_signature(s)) << s;
  const std::string bad_keys[] = {
      "",
      base64::encode("untrusted comment: x\n"),
      base64::encode(pub.substr(pub.find('\n') + 1)),  // no comment line
      base64::encode("untrusted comment: x\n" + base64::encode(std::string(42, 'A')) + "\n"),  // not "Ed"
  };
  for (const auto& k : bad_keys) EXPECT_FALSE(updater::parse_public_key(k)) << k;
}

// Signatures written by minisign itself, in its default (prehashed) and legacy forms.
TEST(Minisign, SignaturesWrittenByMinisignVerify) {
  if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
  test::TempDir tmp;
  auto run = [](std::vector<std::string> argv) {
    auto r = platform::run_process(argv, {});
    EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error().message);
  };
  run({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (tmp / "key.pub").string(), "-s", (tmp / "key.sec").string()});
  const std::string pubkey = base64::encode(test::read_file(tmp / "key.pub"));
  auto file = test::write_file(tmp / "update.tar.gz", std::string(200000, 'u'));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", (tmp / "key.sec").string(), "-m", file.string(),
                                     "-x", (tmp / "update.minisig").string()};
    if (legacy) argv.push_back("-l");
    run(argv);
    const std::string signature = test::read_file(tmp / "update.minisig");
    auto parsed = updater::parse_signature(base64::encode(signature));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_TRUE(verify(pubkey, base64::encode(signature), file));
    auto other = test::write_file(tmp / "other.tar.gz", std::string(200000, 'v'));
    EXPECT_FALSE(verify(pubkey, base64::encode(signature), other));
  }
}
