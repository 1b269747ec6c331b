// The meeting statuses the store refused: each kept as a small file beside the store until
// it holds, stored by a thread of the handle as soon as the store takes writes again and at
// the latest by the next start.
#include "storage/meetings.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw::storage {
namespace {

using detail::kMeetingsTarget;

constexpr std::string_view kKeptFolder = "kept-statuses";

std::filesystem::path kept_folder(const Database& db) { return db.data_dir() / kKeptFolder; }
std::filesystem::path kept_file(const Database& db, int64_t id) {
  return kept_folder(db) / fmt::format("{}.json", id);
}

std::optional<KeptStatus> read_kept(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object() || !json.contains("status") || !json["status"].is_string()) return std::nullopt;
  KeptStatus kept{json["status"].get<std::string>(), std::nullopt};
  if (json.contains("errorMsg") && json["errorMsg"].is_string()) kept.error_msg = json["errorMsg"].get<std::string>();
  return kept;
}

// Written whole under another name first, so a crash leaves the earlier file or the new one.
bool write_kept(const Database& db, int64_t id, std::string_view status, std::optional<std::string_view> error_msg) {
  std::error_code ec;
  std::filesystem::create_directories(kept_folder(db), ec);
  nlohmann::json json{{"status", status}};
  if (error_msg) json["errorMsg"] = *error_msg;
  const std::filesystem::path file = kept_file(db, id);
  std::filesystem::path part = file;
  part += ".partial";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << json.dump();
    out.flush();
    if (!out) {
      out.close();
      remove_quietly(part);
      return false;
    }
  }
  std::filesystem::rename(part, file, ec);
  if (ec) remove_quietly(part);
  return !ec;
}

std::optional<int64_t> id_of(const std::filesystem::path& file) {
  if (file.extension() != ".json") return std::nullopt;
  const std::string stem = file.stem().string();
  int64_t id = 0;
  auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (err != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

bool anything_kept(const Database& db) {
  std::error_code ec;
  std::filesystem::directory_iterator it(kept_folder(db), ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// One at a time per handle; it ends once nothing is kept, the handle is gone or the program
// quits (the next start stores what is left).
void start_retrier(Database& db) {
  std::weak_ptr<Database> weak = db.weak_from_this();
  if (weak.expired()) return;
  if (db.outcome_retrier_running().exchange(true)) return;
  const auto pause = db.status_retry().later_pause;
  try {
    std::thread([weak, pause] {
      constexpr auto kSlice = std::chrono::milliseconds(50);
      for (;;) {
        for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += kSlice) {
          if (common::quit_requested() || weak.expired()) break;
          std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kSlice, pause - waited));
        }
        if (common::quit_requested()) break;
        auto db = weak.lock();
        if (!db) return;
        if (store_kept_statuses(*db) > 0) continue;
        db->outcome_retrier_running() = false;
        // A status kept meanwhile found this thread still running: look once more.
        if (!anything_kept(*db) || db->outcome_retrier_running().exchange(true)) return;
      }
      if (auto db = weak.lock()) db->outcome_retrier_running() = false;
    }).detach();
  } catch (const std::system_error& e) {
    db.outcome_retrier_running() = false;
    log::warn(kMeetingsTarget, fmt::format("Could not start the thread that stores kept statuses: {}", e.what()));
  }
}

// A refusal that may pass: not a meeting that is gone.
bool worth_retrying(const StorageError& e) {
  return e.kind != StorageError::Kind::MeetingNotFound && e.kind != StorageError::Kind::NotFound;
}

}  // namespace

void drop_kept_status(Database& db, int64_t id) { remove_quietly(kept_file(db, id)); }

std::optional<KeptStatus> kept_status(Database& db, int64_t id) { return read_kept(kept_file(db, id)); }

void apply_kept_status(Database& db, records::MeetingDetail& meeting) {
  auto kept = kept_status(db, meeting.id);
  if (!kept) return;
  meeting.status = std::move(kept->status);
  meeting.error_msg = std::move(kept->error_msg);
}

std::size_t store_kept_statuses(Database& db) {
  std::error_code ec;
  std::filesystem::directory_iterator it(kept_folder(db), ec);
  if (ec) return 0;
  std::size_t left = 0;
  for (const auto& entry : it) {
    const auto id = id_of(entry.path());
    if (!id) continue;
    auto kept = read_kept(entry.path());
    if (!kept) {
      remove_quietly(entry.path());
      continue;
    }
    auto stored = [&]() -> StorageResult<void> {
      auto conn = lock_connection(db);
      TW_TRY(conn->execute_batch(detail::kCreateProcessingRuns));
      detail::Transaction tx(*conn);
      TW_TRY(tx.begin());
      TW_TRY(conn->execute("UPDATE meetings SET status = ?1, error_msg = ?2 WHERE id = ?3", kept->status,
                           kept->error_msg, *id));
      TW_TRY(conn->execute("DELETE FROM processing_runs WHERE meeting_id = ?1", *id));
      TW_TRY(tx.commit());
      return {};
    }();
    if (!stored) {
      ++left;
      continue;
    }
    remove_quietly(entry.path());
    log::info(kMeetingsTarget, "Stored the meeting's kept status", {{"meeting_id", *id}, {"status", kept->status}});
  }
  return left;
}

StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg) {
  return store_status_retrying(db, id, status, error_msg, db.status_retry());
}

StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg, const StatusRetry& retry) {
  std::chrono::milliseconds pause = retry.first_pause;
  for (int attempt = 1;; ++attempt) {
    auto stored = update_meeting_status(db, id, status, error_msg);
    if (stored) {
      drop_kept_status(db, id);
      return stored;
    }
    if (!worth_retrying(stored.error())) return stored;
    if (attempt >= retry.attempts) {
      const bool kept = write_kept(db, id, status, error_msg);
      log::error(kMeetingsTarget,
                 fmt::format("Could not store the meeting's status \"{}\": {}; {}", status, stored.error().message(),
                             kept ? "it is kept and stored once the store takes writes again"
                                  : "it could not be kept either"),
                 {{"meeting_id", id},
                  {"status", status},
                  {"error_msg", error_msg.value_or("")},
                  {"attempts", attempt}});
      if (kept) start_retrier(db);
      return stored;
    }
    log::warn(kMeetingsTarget,
              fmt::format("Could not store the meeting's status, trying again: {}", stored.error().message()),
              {{"meeting_id", id}, {"status", status}, {"attempt", attempt}});
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, retry.max_pause);
  }
}

}  // namespace tw::storage
