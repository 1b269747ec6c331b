// get_settings and update_settings through the command harness: the round trip, the
// decoding and validation refusals, the one-transaction save and start at log-in.
#include "support/command_harness.hpp"

#include "records/settings.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

using namespace tw;

namespace {

// The harness with start at log-in pointed at a private configuration folder.
struct Settings : test::CommandHarness {
  std::filesystem::path config_home;
  std::optional<std::string> saved_xdg;

  Settings() {
    config_home = tmp / "config";
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_xdg = v;
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  }
  ~Settings() {
    if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path entry() const { return config_home / "autostart" / "Tallywick.desktop"; }
  bool entry_present() const { return std::filesystem::exists(entry()); }

  static nlohmann::json record() {
    return nlohmann::json::parse(records::app_settings_response(records::default_app_settings()));
  }
  std::optional<std::string> row(std::string_view key) { return storage::get_setting(*state->db, key).value(); }
};

}  // namespace

TEST(SettingsCommands, FreshReadAnswersDefaultsAndASaveRoundTrips) {
  Settings h;
  auto fresh = h.ok("get_settings");
  ASSERT_EQ(fresh.size(), records::kAppSettingsFieldCount);
  EXPECT_EQ(fresh["summaryMode"], "rule-based");  // the seeded row, not the record's default
  EXPECT_TRUE(fresh["deviceId"].is_null());

  auto s = fresh;
  s["openaiApiKey"] = "sk-abcdefghijklmnopqrstuvwxyz";
  s["hfToken"] = "hf_secret_token";
  s["vadThreshold"] = 1.0;
  s["audioRetentionDays"] = 365;
  s["expectedSpeakers"] = 20;
  s["parallelChunks"] = 4;
  s["launchAtLogin"] = true;
  s["httpProxy"] = "http://proxy.local:3128";
  s["notAField"] = "ignored";
  EXPECT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_TRUE(h.entry_present());
  s.erase("notAField");
  s["whisperPrompt"] = "";  // a plain-text row: an absent prompt is stored as empty text
  EXPECT_EQ(h.ok("get_settings"), s);
  // Secrets are stored protected, answered in clear.
  EXPECT_TRUE(h.row("hf_token")->starts_with("dpapi:"));

  // The same record again: the entry stays, all rows are written again.
  EXPECT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_TRUE(h.entry_present());
  s["launchAtLogin"] = false;
  EXPECT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_FALSE(h.entry_present());
}

TEST(SettingsCommands, OmittedOptionalKeysResetToTheirDefaults) {
  Settings h;
  auto s = Settings::record();
  s["telemetryEnabled"] = true;
  s["deviceId"] = "device-1";
  ASSERT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  s.erase("telemetryEnabled");
  s.erase("deviceId");
  ASSERT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  auto back = h.ok("get_settings");
  EXPECT_EQ(back["telemetryEnabled"], false);
  EXPECT_TRUE(back["deviceId"].is_null());
}

TEST(SettingsCommands, DecodingRefusalsStoreNothing) {
  Settings h;
  const auto before = h.ok("get_settings");
  auto missing = Settings::record();
  missing.erase("whisperModel");
  auto bad_type = Settings::record();
  bad_type["enableVad"] = "yes";
  auto bad_variant = Settings::record();
  bad_variant["summaryMode"] = "psychic";
  const std::string prefix = "invalid args `settings` for command `update_settings`: ";
  struct Case {
    nlohmann::json args;
    std::string text;
  } cases[] = {
      {nlohmann::json::object(), prefix + "command update_settings missing required key settings"},
      {{{"settings", 5}}, prefix + "invalid type: integer `5`, expected struct AppSettings"},
      {{{"settings", missing}}, prefix + "missing field `whisperModel`"},
      {{{"settings", bad_type}}, prefix + "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err("update_settings", c.args), c.text) << c.args.dump();
  EXPECT_NE(h.err("update_settings", {{"settings", bad_variant}}).find("unknown variant `psychic`"), std::string::npos);
  EXPECT_EQ(h.ok("get_settings"), before);
  EXPECT_FALSE(h.row("launch_at_login"));
}

TEST(SettingsCommands, TheFirstFailingRuleDecidesAndNothingChanges) {
  Settings h;
  auto with = [](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    auto s = Settings::record();
    s["launchAtLogin"] = true;
    for (const auto& [k, v] : changes) s[k] = v;
    return s;
  };
  struct Case {
    nlohmann::json settings;
    std::string text;  // empty: passes
  } cases[] = {
      {with({{"vadThreshold", 1.01}}), "vad_threshold must be between 0.0 and 1.0, got 1.01"},
      {with({{"vadThreshold", -0.5}, {"audioRetentionDays", 0}}), "vad_threshold must be between 0.0 and 1.0, got -0.5"},
      {with({{"audioRetentionDays", 0}}), "audio_retention_days must be between 1 and 365, got 0"},
      {with({{"audioRetentionDays", 366}}), "audio_retention_days must be between 1 and 365, got 366"},
      {with({{"openaiApiKey", "  0123456789abcdefghi  "}}), "OpenAI API key is too short (must be at least 20 characters)"},
      {with({{"expectedSpeakers", 1}}), "expected_speakers must be 0 (auto) or 2-20, got 1"},
      {with({{"expectedSpeakers", 21}}), "expected_speakers must be 0 (auto) or 2-20, got 21"},
      {with({{"parallelChunks", 0}}), "parallel_chunks must be between 1 and 4, got 0"},
      {with({{"parallelChunks", 5}}), "parallel_chunks must be between 1 and 4, got 5"},
      {with({{"httpProxy", "http://bad host:8080"}}), "HTTP proxy address is not valid (invalid character in proxy URL)"},
      {with({{"httpProxy", "ftp://proxy.corp:21"}}), "HTTP proxy address is not valid (unsupported proxy scheme 'ftp')"},
      {with({{"httpProxy", "proxy.corp:99999"}}), "HTTP proxy address is not valid (invalid port number)"},
      // A line break in what reaches a request's header would start a header of its own.
      {with({{"openaiApiKey", "sk-0123456789abcdefghij\r\nX-Injected: 1"}}),
       "The OpenAI API key holds a line break or another control character; enter it on one line, as given"},
      {with({{"openaiEndpoint", "https://api.example/v1\r\nX-Injected: 1"}}),
       "The OpenAI endpoint holds a line break or another control character; enter it on one line, as given"},
      // An endpoint the clients could not speak to is no address.
      {with({{"openaiEndpoint", "api.groq.com/openai/v1"}}),
       "The API endpoint \"api.groq.com/openai/v1\" is not a web address: enter the service's address with http:// or "
       "https:// and its host, such as https://api.groq.com/openai/v1, or leave it blank for OpenAI."},
      {with({{"openaiEndpoint", "llama-server"}}),
       "The API endpoint \"llama-server\" is not a web address: enter the service's address with http:// or https:// "
       "and its host, such as https://api.groq.com/openai/v1, or leave it blank for OpenAI."},
      {with({{"azureWhisperDeployment", "whisper\n"}}),
       "The Azure transcription deployment holds a line break or another control character; enter it on one line, as given"},
      {with({{"azureChatDeployment", "chat\x1b[2J"}}),
       "The Azure chat deployment holds a line break or another control character; enter it on one line, as given"},
      {with({{"hfToken", "hf_abc\r\nX-Injected: 1"}}),
       "The HuggingFace token holds a line break or another control character; enter it on one line, as given"},
      {with({{"httpProxy", "http://proxy.corp:3128\r\nX-Injected: 1"}}),
       "The HTTP proxy address holds a line break or another control character; enter it on one line, as given"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err("update_settings", {{"settings", c.settings}}), c.text);
  EXPECT_FALSE(h.entry_present());
  EXPECT_FALSE(h.row("launch_at_login"));

  for (const auto& ok : {with({{"openaiApiKey", "   "}}), with({{"openaiApiKey", " 0123456789abcdefghij "}}),
                         with({{"expectedSpeakers", nullptr}}), with({{"expectedSpeakers", 0}}),
                         with({{"expectedSpeakers", 2}}), with({{"vadThreshold", 0.0}}), with({{"httpProxy", ""}}),
                         with({{"httpProxy", nullptr}}), with({{"httpProxy", "proxy.corp:3128"}})})
    EXPECT_EQ(h.call("update_settings", {{"settings", ok}}), core::CommandReply("null")) << ok.dump();
}

// Every form of address an own AI service has is kept as given.
TEST(SettingsCommands, EndpointAddressesAreSaved) {
  Settings h;
  for (const char* endpoint : {"http://127.0.0.1:8080", "http://192.168.1.20:8080/v1", "https://api.groq.com/openai/v1",
                               "https://team.openai.azure.com/", "http://[::1]:11434"}) {
    auto s = Settings::record();
    s["openaiEndpoint"] = endpoint;
    ASSERT_TRUE(h.call("update_settings", {{"settings", s}})) << endpoint;
    EXPECT_EQ(h.ok("get_settings")["openaiEndpoint"], endpoint);
  }
}

TEST(SettingsCommands, AFailedSaveWritesNoRowAndLeavesStartAtLogInAlone) {
  Settings h;
  const auto seeded_model = h.row("whisper_model");
  {
    auto conn = storage::lock_connection(*h.state->db);
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse_persona BEFORE INSERT ON settings WHEN NEW.key = 'persona' "
                                    "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  }
  auto s = Settings::record();
  s["launchAtLogin"] = true;
  s["whisperModel"] = "medium";
  s["deviceId"] = "device-2";
  EXPECT_EQ(h.err("update_settings", {{"settings", s}}), "Database error: disk says no");
  // whisper_model and device_id come before persona: the rollback undid them too.
  EXPECT_EQ(h.row("whisper_model"), seeded_model);
  EXPECT_FALSE(h.row("device_id"));
  EXPECT_FALSE(h.entry_present());
}

TEST(SettingsCommands, AnEntryThatCannotBeWrittenIsOnlyLogged) {
  Settings h;
  test::write_file(h.config_home / "autostart", "a file where the folder should be");
  test::LogCapture cap;
  auto s = Settings::record();
  s["launchAtLogin"] = true;
  s["openaiApiKey"] = "sk-never-in-a-log-line-0123";
  EXPECT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_EQ(h.ok("get_settings")["launchAtLogin"], true);
  auto warns = cap.find(log::Level::Warn, "Failed to sync auto-start registry: ");
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_EQ(warns[0].spans.size(), 1u);
  EXPECT_EQ(warns[0].spans[0].name, "update_settings");
  EXPECT_TRUE(warns[0].spans[0].fields.empty());
  EXPECT_FALSE(cap.any_text_contains("sk-never-in-a-log-line-0123"));
}

TEST(SettingsCommands, PortableModeStillKeepsTheEntryInLine) {
  Settings h;
  h.state->portable = true;
  auto s = Settings::record();
  s["launchAtLogin"] = true;
  EXPECT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_TRUE(h.entry_present());
}

// A new audio retention applies at once: the save releases the audio that the new period
// no longer keeps, without waiting for the next start.
TEST(SettingsCommands, ANewAudioRetentionAppliesAtOnce) {
  Settings h;
  const std::filesystem::path audio = h.data_dir() / "audio";
  std::filesystem::create_directories(audio);
  auto meeting = [&](const std::string& name, int age_days) {
    const auto path = audio / name;
    std::ofstream(path) << "RIFF";
    auto id = storage::create_meeting(*h.state->db, name, "2024-01-01T10:00:00+00:00").value();
    EXPECT_TRUE(storage::finish_meeting(*h.state->db, id, "2024-01-01T11:00:00+00:00", 60.0, path.string()));
    // A finished meeting holds its transcript: only then may its audio go.
    EXPECT_TRUE(storage::insert_transcript(*h.state->db, id, {"en", "We agreed on the plan.", {}, "small"}));
    auto conn = storage::lock_connection(*h.state->db);
    EXPECT_TRUE(conn->execute_batch(fmt::format(
        "UPDATE meetings SET status = 'completed', created_at = datetime('now', '-{} days') WHERE id = {}", age_days, id)));
    return path;
  };
  const auto old_one = meeting("old.wav", 10);
  const auto recent = meeting("recent.wav", 3);
  auto audio_paths = [&] {
    std::vector<std::string> out;
    auto conn = storage::lock_connection(*h.state->db);
    auto stmt = conn->prepare("SELECT COALESCE(audio_path, '-') FROM meetings ORDER BY id").value();
    while (stmt.step().value()) out.push_back(stmt.get_text(0).value());
    return out;
  };

  auto s = Settings::record();
  s["audioRetentionDays"] = 7;
  ASSERT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_FALSE(std::filesystem::exists(old_one));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_EQ(audio_paths(), (std::vector<std::string>{"-", recent.string()}));

  s["audioRetentionDays"] = 2;
  ASSERT_EQ(h.call("update_settings", {{"settings", s}}), core::CommandReply("null"));
  EXPECT_FALSE(std::filesystem::exists(recent));
  EXPECT_EQ(audio_paths(), (std::vector<std::string>{"-", "-"}));
}

TEST(TranslationCommands, EveryCallWarnsOnceAndAnswersTheMissingSidecar) {
  test::CommandHarness h;
  test::LogCapture cap;
  EXPECT_EQ(h.err("available_languages"), "Translation sidecar not found");
  EXPECT_EQ(h.err("install_language_pack", {{"from", "en"}, {"to", "de"}}), "Translation sidecar not found");
  auto warns = cap.find(log::Level::Warn, "Translation sidecar not available yet");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1].spans.at(0).name, "install_language_pack");
  EXPECT_EQ(warns[1].spans.at(0).fields.at(0).value, "en");
  EXPECT_EQ(h.err("install_language_pack"),
            "invalid args `from` for command `install_language_pack`: command install_language_pack missing required key from");
  EXPECT_EQ(h.err("install_language_pack", {{"from", "en"}}),
            "invalid args `to` for command `install_language_pack`: command install_language_pack missing required key to");
  EXPECT_EQ(cap.find("Translation sidecar not available yet").size(), 2u);
}

TEST(TranslationCommands, APoisonedEngineLockAnswersItsText) {
  test::CommandHarness h;
  try {
    auto held = h.state->translation_engine.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(h.err("available_languages"), "poisoned lock: another task failed inside");
  EXPECT_EQ(h.err("install_language_pack", {{"from", "en"}, {"to", "fr"}}), "poisoned lock: another task failed inside");
}
