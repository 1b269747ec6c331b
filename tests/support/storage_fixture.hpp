// The store under test: a temporary data folder, a private secret key file and direct SQL
// access to the database file for setting up and inspecting rows.
#pragma once

#include "platform/secrets/secrets.hpp"
#include "storage/database.hpp"
#include "storage/meetings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tw::test {

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : key_(dir_ / "keys" / "secret.key") {}

  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Opens twice on a new folder so the schema stands at the current version.
  storage::Database& db() {
    if (!db_) {
      auto first = storage::open_database(data_dir());
      EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().message());
      first->reset();
      auto second = storage::open_database(data_dir());
      EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().message());
      db_ = *second;
    }
    return *db_;
  }

  // Runs SQL on the handle's connection (setup and inspection).
  void exec(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    auto r = conn->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text << " in " << sql;
  }
  int64_t scalar_int(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    auto r = conn->query_int64(sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text) << " in " << sql;
    return r.value_or(-999);
  }
  std::optional<std::string> scalar_text(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    auto row = conn->query_row(sql);
    if (!row) return std::nullopt;
    auto t = row->get_opt_text(0);
    return t ? *t : std::nullopt;
  }

  TempDir dir_;
  platform::secrets::ScopedKeyFile key_;
  storage::DatabasePtr db_;
};

// A store with files in its audio folder and meetings that point at them (the start-up
// recovery and the audio retention).
class AudioFolderTest : public StorageTest {
 protected:
  std::filesystem::path audio(std::string_view name) { return db().audio_dir() / name; }
  std::filesystem::path recording(std::string_view name, size_t size) {
    return write_file(audio(name), std::string(size, '\0'));
  }
  int64_t meeting(std::string_view status, std::string_view created_at, std::optional<std::string> path) {
    auto id = storage::create_meeting(db(), "m", "2024-01-01T10:00:00+00:00").value();
    exec(fmt::format("UPDATE meetings SET status = '{}', created_at = {}, audio_path = {} WHERE id = {}", status,
                     created_at, path ? "'" + *path + "'" : "NULL", id));
    return id;
  }
};

}  // namespace tw::test
