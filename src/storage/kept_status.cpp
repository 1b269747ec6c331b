// The run outcomes the store refused: each kept in memory and as a small file beside the
// store until it holds, stored by a thread of the handle as soon as the store takes writes
// again (from the start on, too) and at the latest by the next start. A kept outcome names
// its run (the meeting's uuid and the status the store held when it was refused): it counts
// only while the meeting is still where its run left it.
#include "storage/meetings.hpp"

#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

namespace tw::storage {
namespace {

using detail::kMeetingsTarget;

constexpr std::string_view kKeptFolder = "kept-statuses";

std::filesystem::path kept_folder(const Database& db) { return db.data_dir() / kKeptFolder; }
std::filesystem::path kept_file(const Database& db, int64_t id) {
  return kept_folder(db) / fmt::format("{}.json", id);
}

// A kept file is the program's own small record: a link, a FIFO or a device put in its
// place is never read, nor a file larger than any record.
constexpr std::size_t kMaxKeptBytes = 64 * 1024;
// Every kept file holds at least this many bytes (the record, then spaces), reserved when
// its run begins: an outcome that must be kept while the disk is full is written over the
// reserved bytes in place, so that a crash then still leaves the run's outcome on disk.
constexpr std::size_t kReservedBytes = 16 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& file) {
  auto text = files::read_own_file(file, kMaxKeptBytes);
  if (!text) return std::nullopt;
  const auto end = text->find_last_not_of(' ');
  text->resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// A run's reserved place, which holds no outcome yet.
bool is_reservation(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  return json.is_object() && json.value("reserved", false) == true;
}

std::string padded(std::string text) {
  if (text.size() < kReservedBytes) text.append(kReservedBytes - text.size(), ' ');
  return text;
}

std::optional<KeptStatus> parse_kept(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("status") || !json["status"].is_string()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (json.contains(key) && json[key].is_string()) return json[key].get<std::string>();
    return std::nullopt;
  };
  return KeptStatus{json["status"].get<std::string>(), text_of("errorMsg"), text_of("meetingUuid"), text_of("over")};
}

std::string kept_text(const KeptStatus& kept) {
  nlohmann::json json{{"status", kept.status}};
  if (kept.error_msg) json["errorMsg"] = *kept.error_msg;
  if (kept.meeting_uuid) json["meetingUuid"] = *kept.meeting_uuid;
  if (kept.over) json["over"] = *kept.over;
  return json.dump();
}

// Written whole under another name first, so a crash leaves the earlier file or the new one.
bool replace_kept(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path part = file;
  part += ".partial";
  auto file_written = [&] {
    auto out = files::open_own_file(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) return false;
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(out->get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fdatasync(out->get()) == 0;
  };
  if (!file_written()) {
    remove_quietly(part);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  if (ec) remove_quietly(part);
  return !ec;
}

// Written over the bytes the file already holds, which a full disk still takes. A record
// longer than the file has its message cut to fit.
bool overwrite_kept(const std::filesystem::path& file, const std::string& text) {
  auto out = files::open_own_file(file, O_WRONLY);
  if (!out) return false;
  struct stat st {};
  if (::fstat(out->get(), &st) != 0) return false;
  const auto room = static_cast<std::size_t>(st.st_size);
  if (room > kMaxKeptBytes) return false;
  std::string fitted = text;
  if (fitted.size() > room) {
    auto kept = parse_kept(text);
    if (!kept || !kept->error_msg) return false;
    const std::size_t over = fitted.size() - room;
    if (kept->error_msg->size() < over + 8) return false;
    kept->error_msg->resize(kept->error_msg->size() - over - 8);
    *kept->error_msg += "\u2026";
    fitted = kept_text(*kept);
    if (fitted.size() > room) return false;
  }
  fitted.append(room - fitted.size(), ' ');
  for (std::size_t done = 0; done < fitted.size();) {
    const ssize_t n = ::pwrite(out->get(), fitted.data() + done, fitted.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fdatasync(out->get()) == 0;
}

bool write_kept(const Database& db, int64_t id, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(kept_folder(db), ec);
  const std::filesystem::path file = kept_file(db, id);
  return replace_kept(file, padded(text)) || overwrite_kept(file, text);
}

bool on_file(const Database& db, int64_t id, const std::string& text) {
  return read_text(kept_file(db, id)) == text;
}

std::optional<int64_t> id_of(const std::filesystem::path& file) {
  if (file.extension() != ".json") return std::nullopt;
  const std::string stem = file.stem().string();
  int64_t id = 0;
  auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (err != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

std::map<int64_t, std::string> kept_records(Database& db) {
  auto& kept = db.kept_outcomes();
  std::lock_guard lock(kept.mutex);
  return kept.records;
}

// Takes in the files of the folder that memory does not hold (an earlier session's); a
// file that reads as no outcome goes.
void take_in_kept_files(Database& db) {
  std::error_code ec;
  std::filesystem::directory_iterator it(kept_folder(db), ec);
  if (ec) return;
  auto& kept = db.kept_outcomes();
  for (const auto& entry : it) {
    const auto id = id_of(entry.path());
    if (!id) continue;
    auto text = read_text(entry.path());
    if (text && is_reservation(*text)) continue;
    if (!text || !parse_kept(*text)) {
      remove_quietly(entry.path());
      continue;
    }
    std::lock_guard lock(kept.mutex);
    kept.records.try_emplace(*id, std::move(*text));
  }
}

// Forgets the record `text` of the meeting, unless a newer one replaced it meanwhile.
void drop_kept_record(Database& db, int64_t id, const std::string& text) {
  {
    auto& kept = db.kept_outcomes();
    std::lock_guard lock(kept.mutex);
    auto found = kept.records.find(id);
    if (found == kept.records.end() || found->second != text) return;
    kept.records.erase(found);
  }
  if (on_file(db, id, text)) remove_quietly(kept_file(db, id));
}

// Every kept record written to its file, where the disk takes it now.
void write_kept_files(Database& db) {
  for (const auto& [id, text] : kept_records(db)) {
    if (!on_file(db, id, text)) (void)write_kept(db, id, text);
  }
}

bool anything_kept(Database& db) {
  auto& kept = db.kept_outcomes();
  std::lock_guard lock(kept.mutex);
  return !kept.records.empty();
}

// One at a time per handle; it ends once nothing is kept or the handle is gone. At the
// quit it writes what is still kept to its files at once (the next start stores it).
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
        // An outcome kept meanwhile found this thread still running: look once more.
        if (!anything_kept(*db) || db->outcome_retrier_running().exchange(true)) return;
      }
      if (auto db = weak.lock()) {
        write_kept_files(*db);
        db->outcome_retrier_running() = false;
      }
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

// Whether a meeting that reads `uuid` and `status` is still where the kept outcome's run
// left it. An outcome kept without its run's status read (the store refused the read too)
// counts over the statuses a run leaves on its way.
bool still_over(const KeptStatus& kept, std::string_view uuid, std::string_view status) {
  if (kept.meeting_uuid && *kept.meeting_uuid != uuid) return false;
  if (kept.over) return *kept.over == status;
  return status == "processing" || status == "transcribed";
}

// The meeting's uuid and stored status, when the store answers.
void read_run_identity(Database& db, int64_t id, KeptStatus& kept) {
  auto conn = lock_connection(db);
  auto row = conn->query_row("SELECT uuid, status FROM meetings WHERE id = ?1", id);
  if (!row) return;
  auto uuid = row->get_text(0);
  auto status = row->get_text(1);
  if (!uuid || !status) return;
  kept.meeting_uuid = std::move(*uuid);
  kept.over = std::move(*status);
}

// Keeps the outcome in memory and, where the disk takes it, in its file; answers whether
// the file holds it.
bool keep(Database& db, int64_t id, const std::string& text) {
  {
    auto& outcomes = db.kept_outcomes();
    std::lock_guard lock(outcomes.mutex);
    outcomes.records[id] = text;
  }
  return write_kept(db, id, text);
}

template <typename Meeting>
void apply_kept(const std::map<int64_t, std::string>& records, Meeting& meeting) {
  auto found = records.find(meeting.id);
  if (found == records.end()) return;
  auto kept = parse_kept(found->second);
  if (!kept || !still_over(*kept, meeting.uuid, meeting.status)) return;
  meeting.status = std::move(kept->status);
  meeting.error_msg = std::move(kept->error_msg);
}

}  // namespace

void reserve_kept_status(Database& db, int64_t id, std::string_view meeting_uuid) {
  std::error_code ec;
  std::filesystem::create_directories(kept_folder(db), ec);
  const nlohmann::json record{{"reserved", true}, {"meetingUuid", meeting_uuid}};
  if (!replace_kept(kept_file(db, id), padded(record.dump())))
    log::warn(kMeetingsTarget, "Could not reserve the place of the run's outcome beside the store",
              {{"meeting_id", id}});
}

void release_kept_reservation(Database& db, int64_t id) {
  const auto file = kept_file(db, id);
  if (auto text = read_text(file); text && is_reservation(*text)) remove_quietly(file);
}

void remove_kept_reservations(Database& db) {
  std::error_code ec;
  std::filesystem::directory_iterator it(kept_folder(db), ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!id_of(entry.path())) continue;
    if (auto text = read_text(entry.path()); text && is_reservation(*text)) remove_quietly(entry.path());
  }
}

void drop_kept_status(Database& db, int64_t id) {
  {
    auto& kept = db.kept_outcomes();
    std::lock_guard lock(kept.mutex);
    kept.records.erase(id);
  }
  remove_quietly(kept_file(db, id));
}

std::optional<KeptStatus> kept_status(Database& db, int64_t id) {
  if (auto records = kept_records(db); records.contains(id)) return parse_kept(records[id]);
  if (auto text = read_text(kept_file(db, id))) return parse_kept(*text);
  return std::nullopt;
}

void apply_kept_status(Database& db, records::MeetingDetail& meeting) {
  if (!anything_kept(db)) return;
  apply_kept(kept_records(db), meeting);
}

void apply_kept_status(Database& db, std::vector<records::MeetingSummary>& meetings) {
  if (!anything_kept(db)) return;
  const auto records = kept_records(db);
  for (auto& meeting : meetings) apply_kept(records, meeting);
}

std::size_t store_kept_statuses(Database& db) {
  take_in_kept_files(db);
  std::size_t left = 0;
  for (const auto& [id, text] : kept_records(db)) {
    auto kept = parse_kept(text);
    if (!kept) {
      drop_kept_record(db, id, text);
      continue;
    }
    auto stored = [&]() -> StorageResult<bool> {
      auto conn = lock_connection(db);
      TW_TRY(conn->execute_batch(detail::kCreateProcessingRuns));
      detail::Transaction tx(*conn);
      TW_TRY(tx.begin());
      TW_LET(auto changed,
             conn->execute("UPDATE meetings SET status = ?1, error_msg = ?2 WHERE id = ?3 "
                           "AND (?4 IS NULL OR uuid = ?4) "
                           "AND CASE WHEN ?5 IS NULL THEN status IN ('processing', 'transcribed') "
                           "ELSE status = ?5 END",
                           kept->status, kept->error_msg, id, kept->meeting_uuid, kept->over));
      if (changed > 0) TW_TRY(conn->execute("DELETE FROM processing_runs WHERE meeting_id = ?1", id));
      TW_TRY(tx.commit());
      return changed > 0;
    }();
    if (!stored) {
      ++left;
      continue;
    }
    drop_kept_record(db, id, text);
    if (*stored) {
      log::info(kMeetingsTarget, "Stored the meeting's kept status", {{"meeting_id", id}, {"status", kept->status}});
    } else {
      log::warn(kMeetingsTarget,
                "A kept status was not stored: its meeting is gone or has moved on since its run",
                {{"meeting_id", id}, {"status", kept->status}});
    }
  }
  if (left > 0) write_kept_files(db);
  return left;
}

void write_kept_statuses(Database& db) { write_kept_files(db); }

void keep_storing_kept_statuses(Database& db) {
  if (anything_kept(db)) start_retrier(db);
}

StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg) {
  return store_status_retrying(db, id, status, error_msg, db.status_retry());
}

StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg, const StatusRetry& retry) {
  std::chrono::milliseconds pause = retry.first_pause;
  // Kept at the first refusal, so that neither a kill nor a quit during the tries loses it.
  bool kept = false;
  bool kept_on_file = false;
  std::string kept_record;
  for (int attempt = 1;; ++attempt) {
    auto stored = update_meeting_status(db, id, status, error_msg);
    if (stored || !worth_retrying(stored.error())) {
      if (stored || kept) drop_kept_status(db, id);
      return stored;
    }
    if (!kept) {
      KeptStatus outcome{std::string(status), error_msg ? std::optional<std::string>(*error_msg) : std::nullopt,
                         std::nullopt, std::nullopt};
      read_run_identity(db, id, outcome);
      kept_record = kept_text(outcome);
      kept_on_file = keep(db, id, kept_record);
      kept = true;
    }
    // The quit stops the tries: what is kept is on its way to the next start.
    if (attempt >= retry.attempts || common::quit_requested()) {
      if (!kept_on_file) kept_on_file = write_kept(db, id, kept_record);
      log::error(kMeetingsTarget,
                 fmt::format("Could not store the meeting's status \"{}\": {}; {}", status, stored.error().message(),
                             kept_on_file ? "it is kept and stored once the store takes writes again"
                                          : "it is kept in memory (its file was refused too) and stored once the "
                                            "store takes writes again"),
                 {{"meeting_id", id},
                  {"status", status},
                  {"error_msg", error_msg.value_or("")},
                  {"attempts", attempt}});
      start_retrier(db);
      return stored;
    }
    log::warn(kMeetingsTarget,
              fmt::format("Could not store the meeting's status, trying again: {}", stored.error().message()),
              {{"meeting_id", id}, {"status", status}, {"attempt", attempt}});
    (void)common::sleep_unless_stopped(pause, common::quit_requested);
    pause = std::min(pause * 2, retry.max_pause);
  }
}

}  // namespace tw::storage
