// The meeting library's commands: browsing (list, detail, search, dates), the meeting
// edits and deletion, the audio read-back, and the day view with its note.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "pipeline/steps.hpp"
#include "common/base64.hpp"
#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "recording_files/recording_files.hpp"
#include "records/library.hpp"
#include "storage/dashboard.hpp"
#include "storage/meetings.hpp"
#include "storage/sync_repo.hpp"
#include "sync/changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;
using detail::kCommandsTarget;
using detail::null_reply;
using detail::storage_failure;

// ---- Browsing ---------------------------------------------------------------------------

core::CommandReply list_meetings(core::CommandContext& ctx) {
  TW_ARG(limit, ctx.args().required<uint32_t>("limit"));
  TW_ARG(offset, ctx.args().required<uint32_t>("offset"));
  log::Span span("list_meetings", {{"limit", limit}, {"offset", offset}});
  TW_STATE(st);
  auto list = storage::list_meeting_summaries(*st.db, limit, offset);
  if (!list) return storage_failure(list.error());
  return records::to_json_string(*list);
}

core::CommandReply list_favorite_meetings(core::CommandContext& ctx) {
  TW_ARG(limit, ctx.args().required<uint32_t>("limit"));
  TW_ARG(offset, ctx.args().required<uint32_t>("offset"));
  log::Span span("list_favorite_meetings", {{"limit", limit}, {"offset", offset}});
  TW_STATE(st);
  auto list = storage::list_favorite_meeting_summaries(*st.db, limit, offset);
  if (!list) return storage_failure(list.error());
  return records::to_json_string(*list);
}

// The recordings that wait for a transcript and can have one: their audio is still on
// disk and no run holds them now.
core::CommandReply list_resumable_meetings(core::CommandContext& ctx) {
  log::Span span("list_resumable_meetings");
  TW_STATE(st);
  auto candidates = storage::list_resumable_meetings(*st.db);
  if (!candidates) return storage_failure(candidates.error());
  std::set<int64_t> running;
  if (auto claimed = st.meetings_in_processing.lock(); !claimed.was_poisoned()) running = *claimed;
  std::vector<records::MeetingSummary> out;
  for (auto& c : *candidates) {
    if (running.contains(c.summary.id)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(c.audio_path), ec)) continue;
    out.push_back(std::move(c.summary));
  }
  return records::to_json_string(out);
}

core::CommandReply get_meeting(core::CommandContext& ctx) {
  TW_ARG(id, ctx.args().required<int64_t>("id"));
  log::Span span("get_meeting", {{"id", id}});
  TW_STATE(st);
  auto detail = storage::get_meeting_detail_as_stored(*st.db, id);
  if (!detail) return storage_failure(detail.error());
  return records::meeting_detail_response(std::move(*detail));
}

core::CommandReply search_meetings(core::CommandContext& ctx) {
  TW_ARG(query, ctx.args().required<std::string>("query"));
  TW_ARG(limit, ctx.args().optional<uint32_t>("limit"));
  log::Span span("search_meetings", {{"query", query}, {"limit", limit}});
  // A blank query would match everything; it answers nothing without touching the store.
  if (text::trim(query).empty()) return std::string("[]");
  TW_STATE(st);
  // The query goes to the store untrimmed: its outer spaces are part of what is searched.
  auto list = storage::search_meeting_summaries(*st.db, query, limit.value_or(20));
  if (!list) return storage_failure(list.error());
  return records::to_json_string(*list);
}

core::CommandReply get_dates_with_meetings(core::CommandContext& ctx) {
  TW_ARG(from, ctx.args().required<std::string>("from"));
  TW_ARG(to, ctx.args().required<std::string>("to"));
  log::Span span("get_dates_with_meetings", {{"from", from}, {"to", to}});
  TW_STATE(st);
  auto dates = storage::list_meeting_dates(*st.db, from, to);
  if (!dates) return storage_failure(dates.error());
  return records::to_json_string(*dates);
}

// ---- Editing ----------------------------------------------------------------------------

// The tail of every edit: the meeting is marked changed (a failure there is ignored, the
// queue entry still carries the edit) and queued for sync.
void after_edit(storage::Database& db, int64_t meeting_id, std::string_view warn_text) {
  (void)storage::mark_meeting_unsynced(db, meeting_id);
  detail::queue_meeting_upsert(db, meeting_id, warn_text);
}

core::CommandReply rename_meeting(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(title, ctx.args().required<std::string>("title"));
  log::Span span("rename_meeting", {{"meeting_id", meeting_id}, {"title", title}});
  auto trimmed = text::trim(title);
  if (trimmed.empty()) return std::unexpected(std::string("Title cannot be empty"));
  TW_STATE(st);
  if (auto r = storage::set_meeting_title(*st.db, meeting_id, trimmed); !r) return storage_failure(r.error());
  after_edit(*st.db, meeting_id, "Failed to enqueue renamed meeting for sync");
  return null_reply();
}

core::CommandReply toggle_favorite(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("toggle_favorite", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  auto flag = storage::toggle_meeting_favorite(*st.db, meeting_id);
  if (!flag) return storage_failure(flag.error());
  after_edit(*st.db, meeting_id, "Failed to enqueue favorite toggle for sync");
  return std::string(*flag ? "true" : "false");
}

core::CommandReply update_meeting_notes(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(notes, ctx.args().required<std::string>("notes"));
  log::Span span("update_meeting_notes", {{"meeting_id", meeting_id}, {"notes", notes}});
  TW_STATE(st);
  if (auto r = storage::set_meeting_notes(*st.db, meeting_id, notes); !r) return storage_failure(r.error());
  after_edit(*st.db, meeting_id, "Failed to enqueue notes update for sync");
  return null_reply();
}

core::CommandReply update_meeting_description(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(description, ctx.args().required<std::string>("description"));
  log::Span span("update_meeting_description", {{"meeting_id", meeting_id}, {"description", description}});
  TW_STATE(st);
  if (auto r = storage::set_meeting_description(*st.db, meeting_id, description); !r)
    return storage_failure(r.error());
  after_edit(*st.db, meeting_id, "Failed to enqueue description update for sync");
  return null_reply();
}

constexpr const char* kDeleteWhileProcessing =
    "Cannot delete a meeting while it is being processed. Wait for processing to finish or restart the app.";

core::CommandReply delete_meeting(core::CommandContext& ctx) {
  TW_ARG(id, ctx.args().required<int64_t>("id"));
  log::Span span("delete_meeting", {{"id", id}});
  TW_STATE(st);
  // A run holds its meeting from its first step to its last, the recap after the stored
  // transcript ("transcribed") included: the delete takes the same claim, so no run starts
  // on a meeting while it goes and none loses its meeting half way.
  auto claim = pipeline::MeetingRunClaim::take(st, id);
  if (!claim) return std::unexpected(std::string(kDeleteWhileProcessing));
  auto detail = storage::get_meeting_detail(*st.db, id);
  if (!detail) return storage_failure(detail.error());
  if (detail->status == "processing") return std::unexpected(std::string(kDeleteWhileProcessing));
  // The local row goes first: a cloud delete is only queued for a meeting that is really
  // gone here, so a failed local delete never removes the cloud copy.
  auto audio_path = storage::delete_meeting_row(*st.db, id);
  if (!audio_path) return storage_failure(audio_path.error());
  if (auto queued = sync::enqueue_meeting_delete(*st.db, detail->uuid); !queued)
    log::warn(kCommandsTarget, "Failed to enqueue meeting deletion sync",
              {{"uuid", detail->uuid}, {"e", records::SyncError(queued.error()).message()}});
  // The per-source recordings and a detection marker would otherwise be left behind as
  // orphans (and registered again as meetings at the next start).
  if (*audio_path) {
    std::error_code ec;
    fs::remove(fs::path(**audio_path), ec);
    recording_files::remove_side_files(**audio_path);
  }
  return null_reply();
}

// ---- Audio read-back --------------------------------------------------------------------

// The page may only read recordings: a regular file inside the data folder's audio folder,
// reached from that folder without following a link (so no link inside leads out of it),
// opened without waiting (a FIFO would hold a blocking worker for good). A meeting's stored
// path earns no exception: it is text the page can have changed.
std::expected<files::Fd, std::string> open_recording(const fs::path& audio_dir, const std::string& requested) {
  auto fd = files::open_regular_beneath(audio_dir, fs::path(requested));
  if (fd) return std::move(*fd);
  switch (fd.error().kind) {
    case files::OpenFailure::Kind::Outside:
      return std::unexpected(std::string("only recordings in the audio folder can be read"));
    case files::OpenFailure::Kind::SymbolicLink:
      return std::unexpected(std::string("symbolic links are not followed"));
    case files::OpenFailure::Kind::NotRegular:
      return std::unexpected(std::string("not a regular file"));
    case files::OpenFailure::Kind::System:
      break;
  }
  return std::unexpected(records::IoError::from_errno(fd.error().err).message());
}

// The open recording as the command's answer: one JSON string of the file's Base64 text
// (the alphabet needs no escaping), made block by block while it is sent, so a long
// recording is never held whole: one block of the file and its text are all there is. The
// file is read to its end even when that differs from its length at the start.
class RecordingAnswer final : public core::AnswerStream {
 public:
  static constexpr std::size_t kBlock = 3 << 18;  // a multiple of three: no block's encoding needs the next

  RecordingAnswer(files::Fd fd, std::size_t expected_size, std::string file_path)
      : fd_(std::move(fd)), expected_size_(expected_size), file_path_(std::move(file_path)) {}

  std::size_t size_hint() const override { return base64::encoded_size(expected_size_) + 2; }

  std::expected<bool, std::string> next(std::string& out) override {
    if (finished_) return false;
    if (block_.empty()) {
      block_.resize(kBlock);
      out.push_back('"');
    }
    std::size_t filled = 0;
    while (filled < kBlock) {
      ssize_t n = ::read(fd_.get(), block_.data() + filled, kBlock - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        finished_ = true;
        return std::unexpected(failure(file_path_, records::IoError::from_errno(errno).message()));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + base64::encoded_size(filled), [&](char* p, std::size_t n) {
      base64::encode_into(p + at, std::span<const uint8_t>(block_.data(), filled));
      return n;
    });
    if (filled == kBlock) return true;
    out.push_back('"');  // end of file
    finished_ = true;
    return false;
  }

  static std::string failure(std::string_view file_path, std::string_view why) {
    return fmt::format("Failed to read audio file '{}': {}", file_path, why);
  }

 private:
  files::Fd fd_;
  std::size_t expected_size_;
  std::string file_path_;
  std::vector<uint8_t> block_;
  bool finished_ = false;
};

core::StreamReply read_audio_file(core::CommandContext& ctx) {
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("read_audio_file", {{"file_path", file_path}});
  TW_STATE(st);
  auto opened = open_recording(st.db->audio_dir(), file_path);
  if (!opened) return std::unexpected(RecordingAnswer::failure(file_path, opened.error()));
  struct stat sb {};
  if (::fstat(opened->get(), &sb) != 0)
    return std::unexpected(RecordingAnswer::failure(file_path, records::IoError::from_errno(errno).message()));
  return std::make_shared<RecordingAnswer>(std::move(*opened), static_cast<std::size_t>(sb.st_size), file_path);
}

// The media type of a recording, by its extension (what the page's player was told when
// it made the audio from the Base64 answer).
std::string audio_content_type(const std::string& file_path) {
  std::string ext = fs::path(file_path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".ogg") return "audio/ogg";
  return "audio/wav";
}

// The player's recording, which the page's audio element reads by itself in byte ranges
// through the bridge: the same path rules as read_audio_file.
core::FileReply open_audio_for_player(core::CommandContext& ctx) {
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  TW_STATE(st);
  auto opened = open_recording(st.db->audio_dir(), file_path);
  if (!opened) return std::unexpected(RecordingAnswer::failure(file_path, opened.error()));
  struct stat sb {};
  if (::fstat(opened->get(), &sb) != 0)
    return std::unexpected(RecordingAnswer::failure(file_path, records::IoError::from_errno(errno).message()));
  return core::OpenedFile{std::move(*opened), static_cast<std::uint64_t>(sb.st_size), audio_content_type(file_path)};
}

// ---- The day view -----------------------------------------------------------------------

constexpr const char* kInvalidDay = "Invalid date: expected a calendar date as YYYY-MM-DD";

// A day key is a calendar date written "YYYY-MM-DD" (the page's local day); anything else
// would be stored as a key of its own (or match nothing) without a word.
bool is_day_key(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

core::CommandReply get_daily_dashboard(core::CommandContext& ctx) {
  TW_ARG(date, ctx.args().required<std::string>("date"));
  log::Span span("get_daily_dashboard", {{"date", date}});
  if (!is_day_key(date)) return std::unexpected(std::string(kInvalidDay));
  TW_STATE(st);
  auto dashboard = storage::load_daily_dashboard(*st.db, date);
  if (!dashboard) return storage_failure(dashboard.error());
  return records::daily_dashboard_response(std::move(*dashboard));
}

core::CommandReply update_daily_note(core::CommandContext& ctx) {
  TW_ARG(date, ctx.args().required<std::string>("date"));
  TW_ARG(content, ctx.args().required<std::string>("content"));
  log::Span span("update_daily_note", {{"date", date}, {"content", content}});
  if (!is_day_key(date)) return std::unexpected(std::string(kInvalidDay));
  TW_STATE(st);
  if (auto r = storage::upsert_daily_note(*st.db, date, content); !r) return storage_failure(r.error());
  if (auto queued = sync::enqueue_daily_note_upsert(*st.db, date, content); !queued)
    log::warn(kCommandsTarget, "Failed to enqueue daily note sync",
              {{"date", date}, {"e", records::SyncError(queued.error()).message()}});
  return null_reply();
}

}  // namespace

void register_library_commands(core::CommandRouter& router) {
  router.add("list_meetings", list_meetings);
  router.add("list_favorite_meetings", list_favorite_meetings);
  router.add("list_resumable_meetings", list_resumable_meetings);
  router.add("get_meeting", get_meeting);
  router.add("search_meetings", search_meetings);
  router.add("get_dates_with_meetings", get_dates_with_meetings);
  router.add("rename_meeting", rename_meeting);
  router.add("toggle_favorite", toggle_favorite);
  router.add("update_meeting_notes", update_meeting_notes);
  router.add("update_meeting_description", update_meeting_description);
  router.add("delete_meeting", delete_meeting);
  router.add_streamed("read_audio_file", read_audio_file, core::PathArguments::Taken);
  router.add_file_source("audio", open_audio_for_player);
  router.add("get_daily_dashboard", get_daily_dashboard);
  router.add("update_daily_note", update_daily_note);
}

}  // namespace tw::commands
