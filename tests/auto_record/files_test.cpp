// The capture configuration of an automatic recording.
#include "auto_record/auto_record.hpp"
#include "storage/settings_repo.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace tw::auto_record {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AutoDetectFiles, CaptureConfigFollowsTheSettings) {
  TempDir dir;
  auto db = storage::open_database(dir / "data");
  ASSERT_TRUE(db);
  ASSERT_TRUE(storage::set_setting(**db, "enable_vad", "false"));
  ASSERT_TRUE(storage::set_setting(**db, "vad_threshold", "0.25"));
  ASSERT_TRUE(storage::set_setting(**db, "capture_source", "\"loopback\""));
  fs::remove_all(dir / "data" / "audio");
  auto c = build_auto_capture_config(**db, 321);
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::is_directory(dir / "data" / "audio"));
  EXPECT_EQ(c->output_path.parent_path(), dir / "data" / "audio");
  EXPECT_TRUE(std::regex_match(c->output_path.filename().string(), std::regex(R"(meeting_\d{13}\.wav)")));
  EXPECT_FALSE(c->enable_vad);
  EXPECT_FLOAT_EQ(c->vad_threshold, 0.25f);
  EXPECT_EQ(c->source, records::CaptureSource::Loopback);
  EXPECT_EQ(c->target_pid, 321u);
  EXPECT_FALSE(c->prefer_process_loopback);
  // A name already taken is never reused: the recording it belongs to would be overwritten.
  test::write_zeros(c->output_path, 10);
  auto next = build_auto_capture_config(**db, 321);
  ASSERT_TRUE(next);
  EXPECT_NE(next->output_path, c->output_path);

  // Settings that cannot be read fail the build with the store's text.
  {
    auto conn = storage::lock_connection(**db);
    ASSERT_TRUE(conn->execute_batch("DROP TABLE settings;"));
  }
  auto failed = build_auto_capture_config(**db, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Database error: ")) << failed.error();
}

}  // namespace
}  // namespace tw::auto_record
