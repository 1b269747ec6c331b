// Settings storage: the seed rows, the stored text of every kind of field, unreadable rows,
// protected secrets (the proxy with credentials included), and failures.
#include "storage/secrets.hpp"
#include "storage/settings_repo.hpp"
#include "support/storage_fixture.hpp"

#include <cmath>

namespace tw::test {
namespace {

using records::AppSettings;
using storage::get_setting;
using storage::load_settings;
using storage::save_settings;
using storage::set_setting;

class SettingsTest : public StorageTest {
 protected:
  std::string stored(std::string_view key) { return get_setting(db(), key).value().value_or("<none>"); }
};

TEST_F(SettingsTest, FreshDatabaseLoadsDefaultsWithRuleBasedSummaries) {
  auto s = load_settings(db());
  ASSERT_TRUE(s.has_value());
  AppSettings expected = records::default_app_settings();
  expected.summary_mode = records::SummaryMode::RuleBased;
  EXPECT_EQ(*s, expected);
  exec("DELETE FROM settings");
  EXPECT_EQ(load_settings(db()).value(), records::default_app_settings());
}

TEST_F(SettingsTest, SaveWritesTheStoredFormOfEachKey) {
  AppSettings s = records::default_app_settings();
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM settings"), 36);
  EXPECT_EQ(stored("whisper_model"), "\"small\"");
  EXPECT_EQ(stored("target_language"), "null");
  EXPECT_EQ(stored("vad_threshold"), "0.5");
  EXPECT_EQ(stored("audio_retention_days"), "30");
  EXPECT_EQ(stored("summary_mode"), "\"llm-cloud\"");
  EXPECT_EQ(stored("expected_speakers"), "null");
  EXPECT_EQ(stored("whisperx_model"), "small");
  EXPECT_EQ(stored("http_proxy"), "");
  EXPECT_EQ(stored("whisper_prompt"), "");
  EXPECT_EQ(stored("parallel_chunks"), "1");
  EXPECT_TRUE(stored("openai_api_key").starts_with("dpapi:"));
  EXPECT_TRUE(stored("hf_token").starts_with("dpapi:"));
}

TEST_F(SettingsTest, FullRecordRoundTripsWithSecretsProtected) {
  AppSettings s = records::default_app_settings();
  s.whisper_model = records::WhisperModel::LargeV3Turbo;
  s.target_language = "de \"quoted\"\n";
  s.vad_threshold = 0.3f;
  s.audio_retention_days = 7;
  s.openai_api_key = "sk-abcdefghijklmnopqrstuvwxyz";
  s.openai_endpoint = "https://example.test/v1";
  s.enable_diarization = true;
  s.telemetry_enabled = true;
  s.device_id = "device-1";
  s.hf_token = "hf_secret_value";
  s.whisperx_model = "";
  s.http_proxy = "http://proxy.local:3128";
  s.expected_speakers = 3;
  s.whisper_prompt = "Names: Åsa, Zoë";
  s.persona = records::PersonaId::CustomerSuccess;
  s.whisper_backend = records::WhisperBackend::CoreMl;
  s.parallel_chunks = 3;
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_EQ(load_settings(db()).value(), s);
  EXPECT_EQ(stored("expected_speakers"), "3");
  EXPECT_EQ(stored("whisper_prompt"), "Names: Åsa, Zoë");
  EXPECT_EQ(stored("http_proxy"), "http://proxy.local:3128");  // no credentials: plain
  for (auto key : {"openai_api_key", "hf_token"}) {
    EXPECT_EQ(stored(key).find("secret"), std::string::npos);
    EXPECT_EQ(stored(key).find("sk-abc"), std::string::npos);
  }
}

TEST_F(SettingsTest, ProxyWithCredentialsIsStoredProtected) {
  AppSettings s = records::default_app_settings();
  s.http_proxy = "http://alice:s3cret@proxy.local:3128";
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_TRUE(stored("http_proxy").starts_with("dpapi:"));
  EXPECT_EQ(stored("http_proxy").find("s3cret"), std::string::npos);
  EXPECT_EQ(load_settings(db())->http_proxy, s.http_proxy);
  // A value stored in the clear before reads unchanged.
  ASSERT_TRUE(set_setting(db(), "http_proxy", "http://bob:pw@old.proxy:8080"));
  EXPECT_EQ(load_settings(db())->http_proxy, "http://bob:pw@old.proxy:8080");

  struct Case {
    std::string_view proxy;
    bool credentials;
  };
  // The user information ends at the last '@', as URL parsers read a password holding
  // '/', '?' or '#': an '@' anywhere after the scheme counts.
  for (auto c : {Case{"http://user:pw@host:1", true}, Case{"user@host:1", true}, Case{"socks5://u@h", true},
                 Case{"http://host:1/path@x", true}, Case{"host:8080", false}, Case{"http://host:1/x", false},
                 Case{"", false}})
    EXPECT_EQ(storage::proxy_has_credentials(c.proxy), c.credentials) << c.proxy;
  for (char reserved : std::string_view(":/?#[]@!$&'()*+,;=%")) {
    const std::string proxy = std::string("http://u:pa") + reserved + "ss@proxy.local:3128";
    EXPECT_TRUE(storage::proxy_has_credentials(proxy)) << proxy;
    s.http_proxy = proxy;
    ASSERT_TRUE(save_settings(db(), s));
    EXPECT_TRUE(stored("http_proxy").starts_with("dpapi:")) << proxy;
    EXPECT_EQ(load_settings(db())->http_proxy, s.http_proxy);
  }
}

TEST_F(SettingsTest, UnreadableRowsKeepTheirDefaults) {
  struct Case {
    std::string key;
    std::string text;
  };
  std::vector<Case> cases = {{"summary_mode", "\"summarise\""}, {"enable_vad", "yes"},
                             {"audio_retention_days", "-5"},     {"vad_threshold", "\"0.7\""},
                             {"export_format", "json"},          {"expected_speakers", "2.5"},
                             {"telemetry_enabled", "\"true\""},  {"target_language", "42"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text);
    exec("DELETE FROM settings");
    ASSERT_TRUE(set_setting(db(), c.key, c.text));
    auto s = load_settings(db());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, records::default_app_settings());
  }
  exec("DELETE FROM settings");
  ASSERT_TRUE(set_setting(db(), "audio_retention_days", "30.5"));
  EXPECT_EQ(load_settings(db())->audio_retention_days, 30u);
}

TEST_F(SettingsTest, ValueReaders) {
  EXPECT_EQ(storage::parse_json_bool(" \n true\t\r"), true);
  EXPECT_EQ(storage::parse_json_bool("false"), false);
  EXPECT_EQ(storage::parse_json_bool("true!"), std::nullopt);
  EXPECT_EQ(storage::parse_json_bool("\"true\""), std::nullopt);
  EXPECT_EQ(storage::parse_json_setting<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(storage::parse_json_setting<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(storage::parse_json_setting<uint32_t>("3.0"), std::nullopt);
  EXPECT_EQ(storage::parse_json_setting<float>("1"), 1.0f);
  EXPECT_EQ(storage::parse_json_setting<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(storage::parse_json_setting<std::optional<uint32_t>>("null"), std::optional<std::optional<uint32_t>>(
                                                                               std::optional<uint32_t>{}));
  EXPECT_EQ(storage::parse_json_setting<records::WhisperBackend>("\"coreml\""), records::WhisperBackend::CoreMl);
  EXPECT_EQ(storage::parse_json_setting<records::WhisperModel>("\"Small\""), std::nullopt);
}

TEST_F(SettingsTest, ParallelChunksIsClampedOnLoad) {
  for (auto [text, expected] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"3", 3}, {"9", 4}, {"300", 1}}) {
    ASSERT_TRUE(set_setting(db(), "parallel_chunks", text));
    EXPECT_EQ(load_settings(db())->parallel_chunks, expected) << text;
  }
}

TEST_F(SettingsTest, NotANumberThresholdSavesNullAndLoadsTheDefault) {
  AppSettings s = records::default_app_settings();
  s.vad_threshold = std::nanf("");
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_EQ(stored("vad_threshold"), "null");
  EXPECT_EQ(load_settings(db())->vad_threshold, 0.5f);
}

TEST_F(SettingsTest, EmptyPlainValuesLoadPresent) {
  AppSettings s = records::default_app_settings();
  ASSERT_TRUE(save_settings(db(), s));
  auto loaded = load_settings(db()).value();
  EXPECT_EQ(loaded.http_proxy, std::optional<std::string>(""));
  EXPECT_EQ(loaded.whisper_prompt, std::optional<std::string>(""));
  EXPECT_EQ(loaded.hf_token, std::optional<std::string>(""));
  ASSERT_TRUE(set_setting(db(), "whisper_prompt", "null"));
  EXPECT_EQ(load_settings(db())->whisper_prompt, std::optional<std::string>("null"));
}

TEST_F(SettingsTest, LegacyPlainKeyLoadsAndIsRewrittenProtected) {
  ASSERT_TRUE(set_setting(db(), "openai_api_key", "\"sk-legacy-0123456789abcdef\""));
  ASSERT_TRUE(set_setting(db(), "hf_token", "hf_plain"));
  auto s = load_settings(db()).value();
  EXPECT_EQ(s.openai_api_key, "sk-legacy-0123456789abcdef");
  EXPECT_EQ(s.hf_token, "hf_plain");
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_TRUE(stored("openai_api_key").starts_with("dpapi:"));
  EXPECT_EQ(load_settings(db())->openai_api_key, "sk-legacy-0123456789abcdef");
}

// A secret that the key can no longer open loads absent, with a WARN that names the setting
// and never carries its text, so the user learns why the key has gone.
TEST_F(SettingsTest, SecretThatCannotBeUnprotectedLoadsAbsentWithAWarningNamingTheSetting) {
  const std::string kWarning =
      "A stored secret cannot be decrypted (the key file was replaced or lost); it is treated as not set";
  AppSettings s = records::default_app_settings();
  s.openai_api_key = "sk-abcdefghijklmnopqrstuvwxyz";
  s.hf_token = "hf_secret_token_value";
  s.http_proxy = "http://ana:pw-secret@proxy.example:3128";
  s.whisper_prompt = "prompt";
  ASSERT_TRUE(save_settings(db(), s));
  {
    LogCapture logs;
    platform::secrets::ScopedKeyFile other_user(dir_ / "other-user.key");
    auto loaded = load_settings(db()).value();
    EXPECT_EQ(loaded.openai_api_key, std::nullopt);
    EXPECT_EQ(loaded.hf_token, std::nullopt);
    EXPECT_EQ(loaded.http_proxy, std::nullopt);
    EXPECT_EQ(loaded.whisper_prompt, "prompt");
    auto warnings = logs.find(log::Level::Warn, kWarning);
    std::vector<std::string> named;
    for (const auto& w : warnings) {
      named.push_back(w.field("setting").value_or("?"));
      EXPECT_TRUE(w.field("e").value_or("").starts_with("Storage I/O error: DPAPI decryption failed: "))
          << w.field("e").value_or("");
    }
    EXPECT_EQ(named, (std::vector<std::string>{"openai_api_key", "hf_token", "http_proxy"}));
    for (const char* text : {"sk-abcdefghijklmnopqrstuvwxyz", "hf_secret_token_value", "pw-secret"})
      EXPECT_FALSE(logs.any_text_contains(text)) << text;
  }
  LogCapture logs;
  ASSERT_TRUE(set_setting(db(), "openai_api_key", "dpapi:***"));
  EXPECT_EQ(load_settings(db())->openai_api_key, std::nullopt);
  auto warnings = logs.find(log::Level::Warn, kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("setting"), "openai_api_key");
  // Readable secrets log nothing.
  logs.clear();
  ASSERT_TRUE(save_settings(db(), s));
  EXPECT_TRUE(load_settings(db()));
  EXPECT_TRUE(logs.find(log::Level::Warn, kWarning).empty());
}

TEST_F(SettingsTest, MissingTableFailsTheLoad) {
  exec("DROP TABLE settings");
  auto s = load_settings(db());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Database error: no such table: settings");
}

// One transaction: the keys written before the failing one are rolled back with it.
TEST_F(SettingsTest, FailedWriteStopsTheSaveAndRollsBackEarlierKeys) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'azure_whisper_deployment' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  AppSettings s = records::default_app_settings();
  s.openai_endpoint = "https://new.example";
  s.cloud_chat_model = "gpt-new";
  auto r = save_settings(db(), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Database error: refused");
  EXPECT_EQ(stored("openai_endpoint"), "<none>");
  EXPECT_EQ(stored("cloud_chat_model"), "<none>");
}

TEST_F(SettingsTest, ProtectionFailureWritesNothing) {
  platform::secrets::ScopedKeyFile broken(write_file(dir_ / "broken.key", "short"));
  AppSettings s = records::default_app_settings();
  s.whisper_model = records::WhisperModel::Medium;
  auto r = save_settings(db(), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Storage I/O error: DPAPI encryption failed: "));
  EXPECT_EQ(stored("whisper_model"), "\"small\"");
}

TEST_F(SettingsTest, TheHubTokenIsSavedAloneAndProtected) {
  AppSettings s = records::default_app_settings();
  s.openai_endpoint = "https://kept.example";
  ASSERT_TRUE(save_settings(db(), s));
  ASSERT_TRUE(storage::save_hf_token(db(), "hf_only_this"));
  EXPECT_TRUE(stored("hf_token").starts_with("dpapi:"));
  auto back = load_settings(db());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hf_token, "hf_only_this");
  EXPECT_EQ(back->openai_endpoint, "https://kept.example");
}

}  // namespace
}  // namespace tw::test
