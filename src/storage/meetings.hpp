// The meetings repository: creating, finishing, updating, importing, deleting and merging
// meeting rows; the meeting list, search, dates and detail; the start-up recovery of stale
// runs and the row of a recovered recording.
#pragma once

#include "records/capture.hpp"
#include "records/library.hpp"
#include "storage/database.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tw::storage {

// A new random version-4 UUID: 36 lower-case hexadecimal digits and hyphens.
std::string new_uuid_string();

// Writes.
StorageResult<int64_t> create_meeting(Database& db, std::string_view title, std::string_view started_at);
StorageResult<void> finish_meeting(Database& db, int64_t id, std::string_view ended_at, double duration_secs,
                                   std::string_view audio_path);

// Why a finished capture could not be stored: the write that failed and the store's error.
struct CaptureRowError {
  enum class Step { Create, Finish };
  Step step = Step::Create;
  StorageError error;
  // When completing failed: the row that was created and is removed again.
  int64_t meeting_id = 0;
};
// Stores a finished capture as the meeting `title` in the state "captured": its start and
// end (as the store's time text), its length and its audio path. A row that cannot be
// completed is removed again, so a failure leaves no row behind.
std::expected<int64_t, CaptureRowError> store_finished_capture(Database& db, std::string_view title,
                                                               const records::CaptureResult& capture);
StorageResult<void> update_meeting_status(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg);
// The length of a meeting whose audio came from elsewhere (an imported file).
StorageResult<void> set_meeting_duration(Database& db, int64_t id, double duration_secs);
StorageResult<void> set_meeting_title(Database& db, int64_t id, std::string_view title);
StorageResult<void> set_meeting_notes(Database& db, int64_t id, std::string_view notes);
StorageResult<void> set_meeting_description(Database& db, int64_t id, std::string_view description);
StorageResult<bool> toggle_meeting_favorite(Database& db, int64_t id);
StorageResult<void> set_meeting_quality(Database& db, int64_t id, double quality_score,
                                        std::optional<std::string_view> quality_tier,
                                        std::string_view detected_language);
StorageResult<void> set_processing_time(Database& db, int64_t id, double seconds);
// Deletes the row (its transcripts, recaps, action items, tags and chat go with it) and
// returns the audio path it held; removing the file is the caller's task.
StorageResult<std::optional<std::string>> delete_meeting_row(Database& db, int64_t id);
// The import of an audio file the page picked, every rule of it in one place: the copy and
// row of insert_imported_meeting; then the copy refused (it and its row removed again) when
// it is a WAV that holds no samples or its header gives a rate no audio is recorded at;
// then the length its decoder gives stored (none kept when it tells none). A source outside
// the home folder that cannot be imported for a reason of the disk gets one refusal,
// whatever is there, so that imports cannot probe the disk; the reason goes to the log.
// Decodes the whole file at worst: for the blocking pool.
StorageResult<int64_t> import_audio_file(Database& db, std::string_view source_path);
// Copies a regular file into the audio folder as "import_{uuid}_{name}" and registers it;
// a copy that cannot be registered is removed again. Refused: links, what is not a regular
// audio file, the program's own folders, the database and the key file under any name (the
// open file is compared), and a file longer than the audio folder's free space.
StorageResult<int64_t> insert_imported_meeting(Database& db, std::string_view source_path);

// An import copies into a hidden temporary file of the audio folder (".import-<uuid>.partial")
// that becomes "import_{uuid}_{name}" only once whole. A copy cut short removes its file;
// the quit (common::request_quit) stops the imports still copying and removes their
// temporary files; at start, every temporary import file a crash left in the audio folder
// goes (answers how many).
uint32_t remove_partial_imports(Database& db);
// Applies a pulled edit when it is newer than the local one; true when the row exists and
// either took the change or is newer itself.
StorageResult<bool> merge_cloud_meeting_update(Database& db, std::string_view uuid,
                                               std::optional<std::string> title, std::optional<std::string> notes,
                                               std::optional<std::string> description, std::optional<bool> favorite,
                                               std::optional<std::string> remote_updated_at);

// Reads.
StorageResult<std::vector<records::MeetingSummary>> list_meeting_summaries(Database& db, uint32_t limit,
                                                                           uint32_t offset);
StorageResult<std::vector<records::MeetingSummary>> search_meeting_summaries(Database& db, std::string_view query,
                                                                             uint32_t limit);
// The favourite meetings, newest first, paged as the list is.
StorageResult<std::vector<records::MeetingSummary>> list_favorite_meeting_summaries(Database& db, uint32_t limit,
                                                                                    uint32_t offset);
// The meetings whose recording waits for a transcript, newest first: no transcript yet
// (a placeholder that says the recogniser was missing is none), not processing now, and
// either never processed ("captured": recorded, imported or recovered) or failed for a
// reason a later run can get past (an interrupted run, a missing speech model or engine).
// Each with its audio path; the caller drops those whose file is gone.
struct ResumableMeeting {
  records::MeetingSummary summary;
  std::string audio_path;
};
StorageResult<std::vector<ResumableMeeting>> list_resumable_meetings(Database& db);
// The local calendar days (YYYY-MM-DD) with a meeting start, from `first` to `last` inclusive.
StorageResult<std::vector<std::string>> list_meeting_dates(Database& db, std::string_view first,
                                                           std::string_view last);
// The detail also says whether its recording is on disk now (audio_available), looked at
// after the store is read.
StorageResult<records::MeetingDetail> get_meeting_detail(Database& db, int64_t id);
// The same detail for an answer that is sent as JSON: a transcript's stored segment list
// that is already in the compact writer's form is kept as that text (segments_json, with
// `segments` empty) instead of being read, and the answer copies it as it is; any other
// stored list is read as get_meeting_detail reads it.
StorageResult<records::MeetingDetail> get_meeting_detail_as_stored(Database& db, int64_t id);

// update_meeting_status tried again while the store refuses it for a passing reason (busy,
// locked, full, failing I/O), each refusal a WARN with its text: a status that is not stored
// leaves a meeting "processing", which the page offers no way out of. At the first refusal
// the status is kept, in the handle's memory and (where the disk takes it) as a small file
// of the data folder, so that neither a kill nor a quit during the tries loses it; the quit
// ends the tries at once. After the tries of `retry` (the handle's by default) it answers the
// last error with an ERROR that names the status: a thread stores it as soon as the store
// takes writes again (writing its file once the disk takes it), and the next start stores a
// kept file at the latest (recover_stale_processing), so the meeting never reads as
// interrupted. Meanwhile every read of the meeting shows it. A kept status names its run
// (the meeting's uuid and the status the store held) and is stored only while the meeting is
// still there; a status stored later for the meeting, and a new run of it, replace it. A
// meeting that is gone is not tried again.
StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg);
StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg, const StatusRetry& retry);

// A status the store refused, kept until it holds, with the run it ends: the meeting's uuid
// and the status the store held for it then (absent when the store could not be read).
struct KeptStatus {
  std::string status;
  std::optional<std::string> error_msg;
  std::optional<std::string> meeting_uuid;
  std::optional<std::string> over;
};
std::optional<KeptStatus> kept_status(Database& db, int64_t id);
void drop_kept_status(Database& db, int64_t id);
// The place of a run's outcome, reserved on disk when the run begins so that the outcome
// can be kept there even when the disk is full by the time the run ends (a crash then still
// leaves it for the next start); released when the run ends without needing it, and all of
// them at a start's recovery, when no run is going on.
void reserve_kept_status(Database& db, int64_t id, std::string_view meeting_uuid);
void release_kept_reservation(Database& db, int64_t id);
void remove_kept_reservations(Database& db);
// The meetings as they are to read: a kept status (and message) in place of the stored one
// while the meeting is where its run left it. The reads of this repository apply it.
void apply_kept_status(Database& db, records::MeetingDetail& meeting);
void apply_kept_status(Database& db, std::vector<records::MeetingSummary>& meetings);
// Stores every kept status the store now takes (the files of an earlier session too), each
// with the end of its meeting's run record, in one transaction per meeting; one whose
// meeting is gone or has moved on is dropped with a WARN. Answers how many are still kept.
std::size_t store_kept_statuses(Database& db);
// Starts the handle's thread that stores what is kept, when anything is (at start).
void keep_storing_kept_statuses(Database& db);
// Writes every status still kept to its file, where the disk takes it (at the quit).
void write_kept_statuses(Database& db);

// A processing run in progress, kept in the store beside the "processing" status until the
// run ends, so that the start after a crash or a quit knows what was under way.
enum class RunKind {
  Processing,    // full processing or cloud transcription
  Regeneration,  // a new recap; the meeting's status before it is kept
};
// Marks the meeting "processing" (error message cleared) and records the run, at once; a
// status kept from an earlier run of the meeting is dropped first.
StorageResult<void> begin_processing_run(Database& db, int64_t id, RunKind kind, std::string_view previous_status,
                                         std::optional<std::string_view> previous_error);
// The run ended, whichever way but the quit: its record goes.
StorageResult<void> end_processing_run(Database& db, int64_t id);
// The status and message the meeting had before the run in progress; none without a record.
struct StatusBeforeRun {
  std::string status;
  std::optional<std::string> error_msg;
};
StorageResult<std::optional<StatusBeforeRun>> status_before_run(Database& db, int64_t id);

// What a processing run may change of a meeting, as it stood before the run: its status,
// message, title, quality, language, processing time and change time; its transcripts,
// recaps and speaker tags; the action items its recaps made (the user's own stay as they
// are). Read when a run begins, put back when the user calls the run off.
class RunSnapshot {
 public:
  RunSnapshot(RunSnapshot&&) noexcept;
  RunSnapshot& operator=(RunSnapshot&&) noexcept;
  ~RunSnapshot();
  int64_t meeting_id() const { return meeting_id_; }
  struct Rows;

 private:
  friend StorageResult<RunSnapshot> read_run_snapshot(Database& db, int64_t id);
  friend StorageResult<void> restore_run_snapshot(Database& db, const RunSnapshot& snapshot);
  RunSnapshot(int64_t id, std::unique_ptr<Rows> rows);
  int64_t meeting_id_ = 0;
  std::unique_ptr<Rows> rows_;
};
StorageResult<RunSnapshot> read_run_snapshot(Database& db, int64_t id);
// One transaction: the meeting's rows of those kinds replaced by the snapshot's (with their
// ids), its columns set back, the run's record removed; a status kept from the run dropped.
StorageResult<void> restore_run_snapshot(Database& db, const RunSnapshot& snapshot);

// Start-up recoveries.
inline constexpr std::string_view kInterruptedMessage =
    "Processing was interrupted (app restart). Click Retry to re-run.";
// A full run cut off after its transcript was stored, while the recap was being written.
inline constexpr std::string_view kRecapInterruptedMessage =
    "Processing was interrupted (app restart) while the recap was being written. The transcript is saved; "
    "generate the recap again, or click Retry to re-run.";
// What the start-up recovery did, each meeting counted once, under the outcome it got.
struct StaleRecovery {
  uint64_t restored = 0;           // its run had stored nothing: the status from before it is back
  uint64_t recap_interrupted = 0;  // its full run had stored the transcript: kept, with kRecapInterruptedMessage
  uint64_t failed = 0;             // left "processing" with nothing to go back to: "failed"
  uint64_t total() const { return restored + recap_interrupted + failed; }
};
// The runs a crash or a quit cut off, after the kept statuses are stored
// (store_kept_statuses): a full run that had stored its transcript keeps it and is named
// with kRecapInterruptedMessage; a run that stored nothing (its meeting still "processing")
// gives the meeting its status and message from before it back; every other meeting still
// "processing" becomes "failed" with kInterruptedMessage. Each outcome that happened is
// logged with its count.
StorageResult<StaleRecovery> recover_stale_processing(Database& db);

// The audio paths meetings point to, compared as the store compares them (back slashes as
// forward slashes, ASCII letters in lower case).
class AudioReferences {
 public:
  bool contains(std::string_view path) const;
  void add(std::string_view path);

 private:
  std::unordered_set<std::string> folded_;
};
StorageResult<AudioReferences> read_audio_references(Database& db);
// The row of a recording found at start that no meeting points to, in the state
// "captured": "Recovered Meeting {start, to the minute}", started at `start_ms` (its
// name's; now without one, or when it cannot be written), ending `duration_secs` later.
StorageResult<int64_t> insert_recovered_meeting(Database& db, std::string_view audio_path,
                                                std::optional<int64_t> start_ms, double duration_secs);

}  // namespace tw::storage
