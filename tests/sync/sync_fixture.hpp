// Shared set-up of the sync tests: a fresh store in a temporary folder with its own secret
// key, and the fake service reached through OSTREVIN_API_BASE.
#pragma once

#include "fakes/service/fake_service.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/action_items.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/sync_repo.hpp"
#include "storage/sync_tokens.hpp"
#include "storage/transcripts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::test {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::make_unique<platform::secrets::ScopedKeyFile>(dir_ / "secret.key");
    auto opened = storage::open_database(dir_ / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    setenv("OSTREVIN_API_BASE", service_.api_base().c_str(), 1);
    setenv("OSTREVIN_PROXY_BASE", service_.proxy_base().c_str(), 1);
  }

  storage::Database& db() { return *db_; }

  // Signs the store in as a new account of the fake service (tokens and account stored).
  FakeService::Account sign_in(const std::string& email = "ana@example.com") {
    auto account = service_.add_account(email, "secret-pass", "Ana");
    auto [access, refresh] = service_.issue_tokens(email);
    EXPECT_TRUE(storage::set_sync_tokens(db(), access, refresh));
    EXPECT_TRUE(storage::set_sync_state(
        db(), "account", R"({"uuid":")" + account.uuid + R"(","email":")" + email + R"(","name":"Ana","picture":null})"));
    access_token_ = access;
    return account;
  }

  // A completed meeting with a transcript, a recap and one action item.
  int64_t completed_meeting(const std::string& title = "Weekly sync") {
    auto id = storage::create_meeting(db(), title, "2026-03-01T09:00:00Z");
    EXPECT_TRUE(id);
    EXPECT_TRUE(storage::finish_meeting(db(), *id, "2026-03-01T09:30:00Z", 1800.0, ""));
    storage::NewTranscript t;
    t.language = "en";
    t.content = "Hello there";
    t.source = "local";
    t.segments.push_back({0.0, 1.5, "Hello there", "You", std::nullopt});
    EXPECT_TRUE(storage::insert_transcript(db(), *id, t));
    records::GeneratedRecap recap;
    recap.summary = "We agreed to ship.";
    recap.key_points = {"Ship it"};
    recap.decisions = {"Ship on Friday"};
    recap.source = "rule-based";
    EXPECT_TRUE(storage::insert_recap(db(), *id, recap, "en"));
    EXPECT_TRUE(storage::insert_action_item(db(), *id, storage::NewActionItem{"Write notes", "Ana", std::nullopt}));
    EXPECT_TRUE(storage::update_meeting_status(db(), *id, "completed", std::nullopt));
    return *id;
  }

  std::optional<std::string> state(std::string_view key) {
    auto v = storage::get_sync_state(db(), key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  std::vector<storage::SyncQueueEntry> queue() {
    auto q = storage::list_pending_sync_entries(db(), 1000);
    EXPECT_TRUE(q);
    return q ? *q : std::vector<storage::SyncQueueEntry>{};
  }

  TempDir dir_;
  std::unique_ptr<platform::secrets::ScopedKeyFile> key_;
  storage::DatabasePtr db_;
  FakeService service_;
  std::string access_token_;
};

}  // namespace tw::test
