// meetings rows: writes, imports, cloud merges, the list/search/dates/detail reads and the
// start-up recoveries of stale runs and orphaned recordings.
#include "storage/meetings.hpp"

#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/action_items.hpp"
#include "storage/detail/import_copy.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

#include "platform/secrets/secrets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <cctype>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace tw::storage {
namespace {

constexpr std::string_view kMeetingsTarget = "tallywick_lib::storage::meetings";

using records::MeetingDetail;
using records::MeetingSummary;

// One UPDATE of a meeting by id (the id bound last); no changed row is MeetingNotFound.
template <typename... Ts>
StorageResult<void> update_one(sql::Connection& conn, int64_t id, std::string_view sql, const Ts&... values) {
  TW_LET(auto changed, conn.execute(sql, values..., id));
  if (changed == 0) return std::unexpected(StorageError::meeting_not_found(id));
  return {};
}

StorageResult<std::vector<MeetingSummary>> read_summaries(sql::Statement& stmt) {
  std::vector<MeetingSummary> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto row, detail::read_summary_row(stmt));
    out.push_back(std::move(row));
  }
  return out;
}

// The text of a path, with what is not valid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& p) {
  std::string raw = p.string();
  if (records::is_valid_utf8(raw)) return raw;
  std::string quoted = records::quote_json_string(raw);  // invalid bytes become U+FFFD
  auto parsed = records::parse_json(quoted);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : raw;
}

}  // namespace

std::string new_uuid_string() { return detail::new_uuid(); }

StorageResult<int64_t> create_meeting(Database& db, std::string_view title, std::string_view started_at) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO meetings (uuid, title, started_at) VALUES (?1, ?2, ?3)", detail::new_uuid(), title,
                       started_at));
  return conn->last_insert_rowid();
}

StorageResult<void> finish_meeting(Database& db, int64_t id, std::string_view ended_at, double duration_secs,
                                   std::string_view audio_path) {
  auto conn = lock_connection(db);
  return update_one(*conn, id,
                    "UPDATE meetings SET ended_at = ?1, duration_sec = ?2, audio_path = ?3, status = 'captured' "
                    "WHERE id = ?4",
                    ended_at, duration_secs, audio_path);
}

std::expected<int64_t, CaptureRowError> store_finished_capture(Database& db, std::string_view title,
                                                               const records::CaptureResult& capture) {
  auto id = create_meeting(db, title, records::format_rfc3339_offset(capture.started_at));
  if (!id) return std::unexpected(CaptureRowError{CaptureRowError::Step::Create, std::move(id.error())});
  auto finished = finish_meeting(db, *id, records::format_rfc3339_offset(capture.ended_at), capture.duration_secs,
                                 text::utf8_lossy(capture.audio_path.string()));
  if (!finished) {
    (void)delete_meeting_row(db, *id);
    return std::unexpected(CaptureRowError{CaptureRowError::Step::Finish, std::move(finished.error()), *id});
  }
  return *id;
}

StorageResult<void> set_meeting_duration(Database& db, int64_t id, double duration_secs) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET duration_sec = ?1 WHERE id = ?2", duration_secs);
}

StorageResult<void> update_meeting_status(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET status = ?1, error_msg = ?2 WHERE id = ?3", status, error_msg);
}

StorageResult<void> set_meeting_title(Database& db, int64_t id, std::string_view title) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET title = ?1, updated_at = datetime('now') WHERE id = ?2", title);
}

StorageResult<void> set_meeting_notes(Database& db, int64_t id, std::string_view notes) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET notes = ?1, updated_at = datetime('now') WHERE id = ?2", notes);
}

StorageResult<void> set_meeting_description(Database& db, int64_t id, std::string_view description) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET description = ?1, updated_at = datetime('now') WHERE id = ?2",
                    description);
}

StorageResult<bool> toggle_meeting_favorite(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(update_one(*conn, id,
                    "UPDATE meetings SET is_favorite = CASE WHEN is_favorite = 0 THEN 1 ELSE 0 END, "
                    "updated_at = datetime('now') WHERE id = ?1"));
  TW_LET(auto row, conn->query_row("SELECT is_favorite FROM meetings WHERE id = ?1", id));
  TW_LET(auto fav, row.get_int32(0));
  return fav != 0;
}

StorageResult<void> set_meeting_quality(Database& db, int64_t id, double quality_score,
                                        std::optional<std::string_view> quality_tier,
                                        std::string_view detected_language) {
  auto conn = lock_connection(db);
  return update_one(*conn, id,
                    "UPDATE meetings SET quality_score = ?1, quality_tier = ?2, detected_language = ?3 WHERE id = ?4",
                    quality_score, quality_tier, detected_language);
}

StorageResult<void> set_processing_time(Database& db, int64_t id, double seconds) {
  auto conn = lock_connection(db);
  return update_one(*conn, id, "UPDATE meetings SET processing_time_secs = ?1 WHERE id = ?2", seconds);
}

StorageResult<std::optional<std::string>> delete_meeting_row(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  auto row = conn->query_row("SELECT audio_path FROM meetings WHERE id = ?1", id);
  if (!row) {
    if (row.error().is_no_rows()) return std::unexpected(StorageError::meeting_not_found(id));
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(auto path, row->get_opt_text(0));
  TW_TRY(conn->execute("DELETE FROM meetings WHERE id = ?1", id));
  return path;
}

namespace {

StorageError import_refusal(records::IoError::Kind kind, std::string text) {
  return StorageError(records::IoError::custom(kind, std::move(text)));
}

// Where an import may not come from: the kernel's own trees (whose files pose as regular
// ones: /proc/self/environ, /proc/self/mem) and the program's own folders (the open
// database, the recordings, the key that protects the stored secrets).
std::optional<std::string> forbidden_import_place(const std::filesystem::path& real, const Database& db) {
  for (const char* system : {"/proc", "/sys", "/dev"})
    if (files::within(real, system)) return fmt::format("Source lies in a system folder ({})", system);
  if (auto data = files::canonical_folder(db.data_dir()); data && files::within(real, *data))
    return std::string("Source lies in the application's data folder");
  if (auto key = platform::secrets::key_file_path()) {
    if (auto config = files::canonical_folder(key->parent_path()); config && files::within(real, *config))
      return std::string("Source lies in the application's configuration folder");
  }
  return std::nullopt;
}

// The path of the opened source as the system resolves it: from the open descriptor, else
// from its folder's canonical path and its own name (which O_NOFOLLOW showed is no link).
std::filesystem::path real_source_path(const files::Fd& fd, const std::filesystem::path& source) {
  if (auto p = files::path_of(fd)) return *p;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::absolute(source, ec).parent_path();
  auto folder = std::filesystem::canonical(parent, ec);
  return ec ? std::filesystem::absolute(source, ec).lexically_normal() : folder / source.filename();
}

// The temporary files of the imports now copying; a quit removes them and stops the copies.
struct ImportsInProgress {
  std::mutex mutex;
  std::set<std::filesystem::path> files;
  bool abandoned = false;
};
ImportsInProgress& imports_in_progress() {
  static ImportsInProgress* registry = new ImportsInProgress;  // outlives every thread
  return *registry;
}
std::atomic<bool> g_imports_abandoned{false};

constexpr std::string_view kPartialImportPrefix = ".import-";
constexpr std::string_view kPartialImportSuffix = ".partial";

}  // namespace

std::optional<records::IoError> detail::copy_descriptor(int from, int to, off_t size) {
  char buffer[1 << 16];
  off_t offset = 0;
  while (offset < size) {
    if (g_imports_abandoned.load(std::memory_order_relaxed)) return records::IoError::from_errno(ECANCELED);
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(sizeof buffer), size - offset));
    ssize_t n = ::pread(from, buffer, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return records::IoError::from_errno(errno);
    }
    if (n == 0)
      return records::IoError::custom(records::IoError::Kind::UnexpectedEof,
                                      "the file got shorter while it was imported; import it again once it is written");
    offset += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return records::IoError::from_errno(errno);
      }
      done += w;
    }
  }
  return std::nullopt;
}

namespace {

// Whether the open file is the database (or its journal files) or the key of the stored
// secrets, whatever name or link reached it: compared by device and inode.
std::optional<std::string> same_file_as_own(const struct stat& opened, const Database& db) {
  auto same = [&](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
  };
  const std::string base = db.database_path().string();
  for (const std::string& p : {base, base + "-wal", base + "-shm"})
    if (same(p)) return std::string("Source is the application's database");
  if (auto key = platform::secrets::key_file_path(); key && same(*key))
    return std::string("Source is the application's key file");
  return std::nullopt;
}

}  // namespace

void abandon_imports_in_progress() {
  auto& r = imports_in_progress();
  std::lock_guard lock(r.mutex);
  r.abandoned = true;
  g_imports_abandoned = true;
  for (const auto& f : r.files) ::unlink(f.c_str());
  r.files.clear();
}

uint32_t remove_partial_imports(Database& db) {
  namespace fs = std::filesystem;
  uint32_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(db.audio_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPartialImportPrefix) || !name.ends_with(kPartialImportSuffix)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

StorageResult<int64_t> insert_imported_meeting(Database& db, std::string_view source_path) {
  namespace fs = std::filesystem;
  using Kind = records::IoError::Kind;
  fs::path source{std::string(source_path)};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec)) || ec)
    return std::unexpected(import_refusal(Kind::NotFound, fmt::format("Source file not found: {}", source_path)));

  // Only a regular file that is no link is opened, and without waiting: a FIFO or a device
  // would block or never end, and a link could lead anywhere.
  auto opened = files::open_regular_nofollow(source);
  if (!opened) {
    switch (opened.error().kind) {
      case files::OpenFailure::Kind::SymbolicLink:
        return std::unexpected(
            import_refusal(Kind::InvalidInput, fmt::format("Source is a symbolic link: {}", source_path)));
      case files::OpenFailure::Kind::System:
        return std::unexpected(StorageError(records::IoError::from_errno(opened.error().err)));
      default:
        return std::unexpected(
            import_refusal(Kind::InvalidInput, fmt::format("Source is not a regular file: {}", source_path)));
    }
  }
  const files::Fd& in = *opened;
  if (auto refused = forbidden_import_place(real_source_path(in, source), db))
    return std::unexpected(import_refusal(Kind::InvalidInput, fmt::format("{}: {}", *refused, source_path)));
  // A hard link to the key or the database lies anywhere and names neither: the open file
  // itself is compared.
  struct stat source_st {};
  if (::fstat(in.get(), &source_st) != 0) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
  if (auto refused = same_file_as_own(source_st, db))
    return std::unexpected(import_refusal(Kind::InvalidInput, fmt::format("{}: {}", *refused, source_path)));

  // Only audio: the file must open with the signature of a container the player and the
  // recognisers read.
  char head[files::kAudioSignatureBytes];
  ssize_t got;
  do {
    got = ::pread(in.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
  if (!files::sniff_audio_container(std::string_view(head, static_cast<std::size_t>(got))))
    return std::unexpected(import_refusal(
        Kind::InvalidInput,
        fmt::format("Source is not an audio file (WAV, MP3, Ogg, FLAC, M4A or WebM): {}", source_path)));

  std::string file_name = source.filename().string();
  if (file_name.empty()) file_name = "imported.wav";
  fs::path audio_dir = db.audio_dir();
  fs::create_directories(audio_dir, ec);
  if (ec) return std::unexpected(StorageError(records::IoError::from_error_code(ec)));
  // The copy must fit: the free space of the audio folder is compared with the source's
  // length (a sparse file's too, whose copy takes its whole length).
  if (struct statvfs vfs {}; ::statvfs(audio_dir.c_str(), &vfs) == 0) {
    const auto free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    const auto need = static_cast<unsigned long long>(source_st.st_size);
    if (need > free_bytes)
      return std::unexpected(import_refusal(
          Kind::Other, fmt::format("Not enough free space for the import: the file needs {} bytes, the audio "
                                         "folder has {} bytes free: {}",
                                         need, free_bytes, source_path)));
  }
  const std::string uuid = detail::new_uuid();
  fs::path target = audio_dir / fmt::format("import_{}_{}", uuid, file_name);
  fs::path partial = audio_dir / fmt::format("{}{}{}", kPartialImportPrefix, uuid, kPartialImportSuffix);
  auto& registry = imports_in_progress();
  // The copy is the user's alone whatever the source's mode: it may be a recording of a
  // private conversation taken from a shared folder.
  files::Fd out;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.abandoned)
      return std::unexpected(StorageError(records::IoError::from_error_code(std::make_error_code(std::errc::operation_canceled))));
    out = files::Fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
    registry.files.insert(partial);
  }
  auto forget_partial = [&] {
    std::lock_guard lock(registry.mutex);
    registry.files.erase(partial);
  };
  std::optional<records::IoError> failure;
  if (::fchmod(out.get(), 0600) != 0) failure = records::IoError::from_errno(errno);
  if (!failure) failure = detail::copy_descriptor(in.get(), out.get(), source_st.st_size);
  if (!failure && ::close(out.release()) != 0) failure = records::IoError::from_errno(errno);
  if (!failure && ::rename(partial.c_str(), target.c_str()) != 0) failure = records::IoError::from_errno(errno);
  if (failure) {
    // A copy cut short (a full disk, a file that shrank) must not stay behind.
    out.reset();
    std::error_code ignored;
    fs::remove(partial, ignored);
    forget_partial();
    return std::unexpected(StorageError(std::move(*failure)));
  }
  forget_partial();

  std::string started_at = detail::format_rfc3339_utc(detail::now_instant()).value_or(std::string());
  std::string stem = source.stem().string();
  std::string title = fmt::format("Imported: {}", stem.empty() ? std::string("audio") : stem);

  auto conn = lock_connection(db);
  auto inserted = conn->execute(
      "INSERT INTO meetings (uuid, title, started_at, audio_path, status) VALUES (?1, ?2, ?3, ?4, 'captured')",
      detail::new_uuid(), title, started_at, lossy_path_text(target));
  if (!inserted) {
    // No row will ever point at the copy: remove it rather than leave an orphan that the
    // next start would register as a second meeting.
    fs::remove(target, ec);
    return std::unexpected(StorageError(inserted.error()));
  }
  return conn->last_insert_rowid();
}

StorageResult<bool> merge_cloud_meeting_update(Database& db, std::string_view uuid, std::optional<std::string> title,
                                               std::optional<std::string> notes,
                                               std::optional<std::string> description, std::optional<bool> favorite,
                                               std::optional<std::string> remote_updated_at) {
  auto conn = lock_connection(db);
  if (!remote_updated_at) return false;
  auto row = conn->query_row("SELECT id, updated_at FROM meetings WHERE uuid = ?1", uuid);
  if (!row) {
    if (row.error().is_no_rows()) return false;
    return std::unexpected(StorageError(row.error()));
  }
  TW_LET(int64_t id, row->get_int64(0));
  TW_LET(auto local, row->get_opt_text(1));
  if (local && !detail::remote_is_newer(*remote_updated_at, *local)) {
    log::debug(kMeetingsTarget, "Skipping cloud update — local is newer",
               {{"uuid", uuid}, {"cloud_ts", *remote_updated_at}, {"local_ts", *local}});
    return true;
  }
  std::optional<int64_t> fav;
  if (favorite) fav = *favorite ? 1 : 0;
  TW_LET(auto changed, conn->execute("UPDATE meetings SET title = COALESCE(?1, title), notes = COALESCE(?2, notes), "
                                     "description = COALESCE(?3, description), "
                                     "is_favorite = COALESCE(?4, is_favorite), updated_at = ?5 WHERE id = ?6",
                                     title, notes, description, fav, *remote_updated_at, id));
  return changed > 0;
}

StorageResult<std::vector<MeetingSummary>> list_meeting_summaries(Database& db, uint32_t limit, uint32_t offset) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare(fmt::format(
                        "SELECT {} FROM meetings m ORDER BY m.started_at DESC LIMIT ?1 OFFSET ?2",
                        detail::kSummaryColumns)));
  TW_TRY(stmt.bind_all(limit, offset));
  return read_summaries(stmt);
}

namespace {

// The plain search: meetings whose title or any transcript matches the pattern under
// LIKE's own rules (ASCII case folding, % and _ live), newest first (the lower id first
// between meetings that started at the same time). Every title and transcript is read.
StorageResult<std::vector<MeetingSummary>> scan_summaries(Database& db, std::string_view query, uint32_t limit) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare(fmt::format(
                        "SELECT DISTINCT {} FROM meetings m LEFT JOIN transcripts t2 ON t2.meeting_id = m.id "
                        "WHERE (m.title LIKE ?1 COLLATE NOCASE OR t2.content LIKE ?1 COLLATE NOCASE) "
                        "ORDER BY m.started_at DESC, m.id LIMIT ?2",
                        detail::kSummaryColumns)));
  TW_TRY(stmt.bind_all(fmt::format("%{}%", query), limit));
  return read_summaries(stmt);
}

// How the index can narrow the search: the transcripts that can hold the pattern are
// those the index finds for `match` (every run of three or more characters between the
// wildcards, as phrases that must all be there), or, when every run is shorter, those
// holding a trigram in [`first`, `after`) (the trigrams that begin with the longest run,
// which is ASCII, in lower case). Either way a superset of what LIKE accepts: the index
// folds case over all of Unicode, LIKE over ASCII alone.
struct IndexKey {
  std::string match;
  std::string first, after;
};

std::optional<IndexKey> index_key(std::string_view query) {
  // A NUL ends LIKE's pattern early, and bytes that are not UTF-8 are read differently
  // by the tokenizer: such a query reads every transcript.
  if (query.find('\0') != std::string_view::npos || !records::is_valid_utf8(query)) return std::nullopt;
  IndexKey key;
  std::string_view short_run;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '%' && query[i] != '_') continue;
    std::string_view run = query.substr(start, i - start);
    start = i + 1;
    if (run.empty()) continue;
    if (text::char_count(run) >= 3) {
      if (!key.match.empty()) key.match += " AND ";
      key.match += '"';
      for (char c : run) {
        if (c == '"') key.match += '"';
        key.match += c;
      }
      key.match += '"';
    } else if (run.size() > short_run.size() && static_cast<unsigned char>(run.front()) < 0x80 &&
               static_cast<unsigned char>(run.back()) < 0x80) {
      short_run = run;  // one or two ASCII characters
    }
  }
  if (!key.match.empty()) return key;
  if (short_run.empty()) return std::nullopt;
  for (char c : short_run) key.first += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key.after = key.first;
  key.after.back() = static_cast<char>(key.after.back() + 1);
  return key;
}

// The transcripts the key names, as a sub-select over the parameters from ?`first` on.
std::string candidates(const IndexKey& key, int first) {
  return key.match.empty()
             ? fmt::format("SELECT doc FROM transcripts_fts_terms WHERE term >= ?{} AND term < ?{}", first, first + 1)
             : fmt::format("SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ?{}", first);
}

sql::Result<void> bind_key(sql::Statement& stmt, const IndexKey& key, int first) {
  if (!key.match.empty()) return stmt.bind(first, key.match);
  TW_TRY(stmt.bind(first, key.first));
  return stmt.bind(first + 1, key.after);
}

StorageResult<bool> index_finds_any(sql::Connection& conn, const IndexKey& key) {
  TW_LET(auto stmt, conn.prepare_cached(fmt::format("SELECT EXISTS ({} LIMIT 1)", candidates(key, 1))));
  TW_TRY(bind_key(stmt, key, 1));
  TW_LET(bool has_row, stmt.step());
  if (!has_row) return false;
  TW_LET(auto any, stmt.get_int64(0));
  return any != 0;
}

bool has_transcript_index(sql::Connection& conn) {
  auto stmt =
      conn.prepare_cached("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='transcripts_fts_terms'");
  if (!stmt || !stmt->step().value_or(false)) return false;
  return stmt->get_int64(0).value_or(0) > 0;
}

// The watch over a walk that reads every transcript with LIKE: the statement asks
// walk_watch(?, t2.id) before each transcript it reads, and the walk counts the meetings
// it answers. Once a few transcripts are read and the meetings found fall under a quarter
// of them, the pattern is rare: the statement stops with an error (the meetings answered
// until then stand) and the rest of the walk goes through the index. A pattern in most
// transcripts is never stopped: the walk then reads what the plain search reads, or less
// (walk_opening below).
constexpr const char* kWalkWatchType = "tw_walk_watch";
struct WalkWatch {
  static constexpr int64_t kProbe = 8;  // transcripts read before a share counts
  // About the first page of a long transcript: LIKE reads a text whole (every page of it),
  // where a common word is found in its opening lines.
  static constexpr int kOpeningBytes = detail::kSearchOpeningBytes;

  explicit WalkWatch(std::string like_pattern) : pattern(std::move(like_pattern)) {}
  WalkWatch(const WalkWatch&) = delete;
  WalkWatch& operator=(const WalkWatch&) = delete;
  ~WalkWatch() {
    if (blob) sqlite3_blob_close(blob);
  }

  // Whether reading openings still pays: while most of them hold the pattern.
  bool openings_pay() const { return opened < kProbe || 2 * opening_hits >= opened; }

  std::string pattern;  // the LIKE pattern: the query between two '%'
  int64_t read = 0;
  int64_t found = 0;
  bool stopped = false;
  int64_t opened = 0;
  int64_t opening_hits = 0;
  sqlite3_blob* blob = nullptr;
  char opening[kOpeningBytes + 1] = {};
};

void walk_watch_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* watch = static_cast<WalkWatch*>(sqlite3_value_pointer(argv[0], kWalkWatchType));
  if (!watch) {
    sqlite3_result_int(ctx, 1);
  } else if (watch->read < WalkWatch::kProbe || 4 * watch->found >= watch->read) {
    ++watch->read;
    sqlite3_result_int(ctx, 1);
  } else {
    watch->stopped = true;
    sqlite3_result_error(ctx, "walk stopped: a rare pattern", -1);
  }
}

// walk_opening(?, t2.id): whether the opening of a long transcript already matches the
// pattern, read through a blob handle (only its first pages); 0 when it does not, when
// the text is short or when openings have stopped paying, and LIKE then reads it whole.
// The pattern begins and ends with '%', so a match in the opening is a match in the whole
// text; the opening is cut where a character begins, so LIKE's '_' sees the same
// characters in both.
void walk_opening_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* watch = static_cast<WalkWatch*>(sqlite3_value_pointer(argv[0], kWalkWatchType));
  if (!watch || !watch->openings_pay()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const sqlite3_int64 rowid = sqlite3_value_int64(argv[1]);
  int rc = watch->blob ? sqlite3_blob_reopen(watch->blob, rowid)
                       : sqlite3_blob_open(sqlite3_context_db_handle(ctx), "main", "transcripts", "content", rowid,
                                           0, &watch->blob);
  if (rc != SQLITE_OK) {
    if (watch->blob) sqlite3_blob_close(watch->blob);
    watch->blob = nullptr;
    sqlite3_result_int(ctx, 0);
    return;
  }
  const int size = sqlite3_blob_bytes(watch->blob);
  if (size <= WalkWatch::kOpeningBytes) {  // short: LIKE reads no more than this
    sqlite3_result_int(ctx, 0);
    return;
  }
  // One byte past the opening, to see whether a character goes on across the cut.
  if (sqlite3_blob_read(watch->blob, watch->opening, WalkWatch::kOpeningBytes + 1, 0) != SQLITE_OK) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  int end = WalkWatch::kOpeningBytes;
  while (end > 0 && (static_cast<unsigned char>(watch->opening[end]) & 0xC0) == 0x80) --end;
  watch->opening[end] = '\0';
  ++watch->opened;
  const bool hit = sqlite3_strlike(watch->pattern.c_str(), watch->opening, 0) == 0;
  if (hit) ++watch->opening_hits;
  sqlite3_result_int(ctx, hit ? 1 : 0);
}

// Which transcripts a stretch of the walk reads with LIKE: all of them, those the index
// names, or none (only titles are read).
enum class Transcripts { kAll, kIndexed, kNone };

// One stretch of the walk: the meetings in the answer's order (the start-time index; the
// lower id first between equal start times) after `after` (null: from the newest) whose
// title or a transcript matches, up to `limit` of them, appended to `out`. LIKE stays the
// final word, so the index can only save work, never change the answer. With a watch the
// stretch ends early once the pattern shows itself rare.
StorageResult<void> walk(sql::Connection& conn, std::string_view query, uint32_t limit, Transcripts transcripts,
                         const IndexKey* key, const MeetingSummary* after, WalkWatch* watch,
                         std::vector<MeetingSummary>& out) {
  std::string transcript_match;
  if (transcripts != Transcripts::kNone) {
    // The unary plus keeps the planner from driving each meeting's look-up by the set
    // (one probe per member for every meeting): the set is made once.
    const std::string in_index =
        transcripts == Transcripts::kIndexed ? fmt::format("+t2.id IN ({}) AND ", candidates(*key, 3)) : std::string();
    transcript_match = fmt::format(
        " OR EXISTS (SELECT 1 FROM transcripts t2 WHERE t2.meeting_id = m.id AND {}{}t2.content LIKE ?1 COLLATE NOCASE{})",
        in_index, watch ? "walk_watch(?5, t2.id) AND (walk_opening(?5, t2.id) OR " : "", watch ? ")" : "");
  }
  const char* from_key = after ? "m.started_at <= ?6 AND (m.started_at < ?6 OR m.id > ?7) AND " : "";
  // The few forms of the statement are kept compiled: compiling one costs about as much as
  // a walk that ends after a few transcripts.
  TW_LET(auto stmt,
         conn.prepare_cached(fmt::format("SELECT {} FROM meetings m WHERE {}(m.title LIKE ?1 COLLATE NOCASE{}) "
                                         "ORDER BY m.started_at DESC, m.id LIMIT ?2",
                                         detail::kSummaryColumns, from_key, transcript_match)));
  TW_TRY(stmt.bind_all(fmt::format("%{}%", query), limit));
  if (transcripts == Transcripts::kIndexed) TW_TRY(bind_key(stmt, *key, 3));
  if (watch) {
    int rc = sqlite3_bind_pointer(stmt.raw(), 5, watch, kWalkWatchType, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(StorageError(conn.last_error(rc)));
  }
  if (after) {
    TW_TRY(stmt.bind(6, after->started_at));
    TW_TRY(stmt.bind(7, after->id));
  }
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) {
      if (watch && watch->stopped) return {};
      return std::unexpected(StorageError(has_row.error()));
    }
    if (!*has_row) return {};
    TW_LET(auto row, detail::read_summary_row(stmt));
    out.push_back(std::move(row));
    if (watch) ++watch->found;
  }
}

}  // namespace

namespace detail {
sql::Result<void> register_search_functions(sql::Connection& conn) {
  int rc = sqlite3_create_function_v2(conn.raw(), "walk_watch", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                      walk_watch_function, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(conn.raw(), "walk_opening", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    walk_opening_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  return {};
}
}  // namespace detail

// The walk reads the meetings newest first and stops at the limit, so a pattern found in
// most transcripts reads about as many of them as the limit: that walk reads exactly what
// the plain search reads, and asks the index nothing (taking a common pattern's candidates
// from it costs more than the walk). Once the pattern shows itself rare, the index tells
// whether any transcript can still hold it: when none can, only titles are read on;
// otherwise the walk goes on through the transcripts the index names.
StorageResult<std::vector<MeetingSummary>> search_meeting_summaries(Database& db, std::string_view query,
                                                                    uint32_t limit) {
  auto conn = lock_connection(db);
  std::vector<MeetingSummary> out;
  std::optional<IndexKey> key;
  if (has_transcript_index(*conn)) key = index_key(query);
  if (!key) {
    TW_TRY(walk(*conn, query, limit, Transcripts::kAll, nullptr, nullptr, nullptr, out));
    return out;
  }
  WalkWatch watch(fmt::format("%{}%", query));
  TW_TRY(walk(*conn, query, limit, Transcripts::kAll, nullptr, nullptr, &watch, out));
  if (!watch.stopped || out.size() >= limit) return out;
  const uint32_t left = limit - static_cast<uint32_t>(out.size());
  const std::optional<MeetingSummary> after = out.empty() ? std::nullopt : std::optional(out.back());
  TW_LET(bool any, index_finds_any(*conn, *key));
  TW_TRY(walk(*conn, query, left, any ? Transcripts::kIndexed : Transcripts::kNone, &*key, after ? &*after : nullptr,
              nullptr, out));
  return out;
}

namespace detail {
StorageResult<std::vector<MeetingSummary>> search_meeting_summaries_by_scan(Database& db, std::string_view query,
                                                                            uint32_t limit) {
  return scan_summaries(db, query, limit);
}
}  // namespace detail

StorageResult<std::vector<std::string>> list_meeting_dates(Database& db, std::string_view first,
                                                           std::string_view last) {
  auto conn = lock_connection(db);
  // The page asks in local calendar days, so the stored UTC start is moved to local time.
  // Only the starts that can fall on those days are read, through the start-time index;
  // the days of the range's wider edges that are not asked for are left out here, which
  // costs less than asking SQLite for each row's local date once more.
  const auto range = detail::local_days_start_range(first, last);
  TW_LET(auto stmt, range ? conn->prepare_cached("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                                 "WHERE started_at >= ?1 AND started_at < ?2 ORDER BY day ASC")
                          : conn->prepare("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                          "WHERE day >= ?1 AND day <= ?2 ORDER BY day ASC"));
  if (range) {
    TW_TRY(stmt.bind_all(range->from, range->to));
  } else {
    TW_TRY(stmt.bind_all(first, last));
  }
  std::vector<std::string> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    if (range && stmt.is_null(0)) continue;  // a start SQLite cannot read has no date
    TW_LET(auto day, stmt.get_text(0));
    if (range && (day < first || day > last)) continue;
    out.push_back(std::move(day));
  }
  return out;
}

namespace {

// How a detail read hands over each transcript's stored segment list.
enum class Segments { kRead, kKeepWrittenText };

sql::Result<records::Transcript> read_transcript_row(const sql::Statement& s, Segments how) {
  records::Transcript t;
  TW_LET(t.id, s.get_int64(0));
  if (!s.is_null(1)) {
    TW_LET(t.uuid, s.get_text(1));
  }
  TW_LET(t.language, s.get_text(2));
  TW_LET(t.is_translation, s.get_flag32(3));
  TW_LET(t.content, s.get_text(4));
  // The stored segments are read where SQLite holds them (a long meeting's are megabytes).
  TW_LET(auto segments, s.get_opt_text_view(5));
  if (segments) {
    if (how == Segments::kKeepWrittenText && records::is_written_segment_list(*segments)) {
      t.segments_json = *segments;
    } else if (auto parsed = records::read_transcript_segments(*segments)) {
      t.segments = std::move(*parsed);
    }
  }
  if (s.is_null(6)) {
    t.source = "whisper-local";
  } else {
    TW_LET(t.source, s.get_text(6));
  }
  if (!s.is_null(7)) {
    TW_LET(t.is_polished, s.get_flag32(7));
  }
  if (!s.is_null(8)) {
    TW_LET(t.is_diarization_repaired, s.get_flag32(8));
  }
  return t;
}

// NULL, a non-text value or text that is not an array of strings: an empty list.
std::vector<std::string> read_text_array(const sql::Statement& s, int index) {
  if (s.column_type(index) != SQLITE_TEXT) return {};
  auto text = s.get_text(index);
  if (!text) return {};
  auto v = records::parse_json(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

sql::Result<records::Recap> read_recap_row(const sql::Statement& s) {
  records::Recap r;
  TW_LET(r.id, s.get_int64(0));
  if (!s.is_null(1)) {
    TW_LET(r.uuid, s.get_text(1));
  }
  TW_LET(r.language, s.get_text(2));
  TW_LET(r.summary, s.get_opt_text(3));
  // The list columns must be text or NULL; only open_questions_json tolerates other types.
  for (int i : {4, 5, 6}) {
    if (!s.is_null(i) && s.column_type(i) != SQLITE_TEXT) {
      TW_LET(auto ignored, s.get_text(i));
      (void)ignored;
    }
  }
  r.key_points = read_text_array(s, 4);
  r.action_items = read_text_array(s, 5);
  r.decisions = read_text_array(s, 6);
  TW_LET(r.source, s.get_text(7));
  TW_LET(r.persona, s.get_opt_text(8));
  TW_LET(r.persona_insights, s.get_opt_text(9));
  r.open_questions = read_text_array(s, 10);
  return r;
}

}  // namespace

namespace {

StorageResult<MeetingDetail> read_meeting_detail(Database& db, int64_t id, Segments segments) {
  auto conn = lock_connection(db);
  MeetingDetail d;
  d.id = id;
  {
    auto row = conn->query_row(
        "SELECT uuid, title, started_at, ended_at, duration_sec, audio_path, status, error_msg, is_favorite, "
        "processing_time_secs, notes, description, updated_at, quality_score, quality_tier, detected_language "
        "FROM meetings WHERE id = ?1",
        id);
    if (!row) {
      if (row.error().is_no_rows()) return std::unexpected(StorageError::meeting_not_found(id));
      return std::unexpected(StorageError(row.error()));
    }
    auto& s = *row;
    TW_LET(d.uuid, s.get_text(0));
    TW_LET(d.title, s.get_text(1));
    TW_LET(d.started_at, s.get_text(2));
    TW_LET(auto ended, s.get_opt_text(3));
    d.ended_at = ended.value_or("");
    TW_LET(auto duration, s.get_opt_number(4));
    d.duration_secs = duration.value_or(0.0);
    TW_LET(auto audio, s.get_opt_text(5));
    d.audio_path = audio.value_or("");
    TW_LET(auto status, s.get_opt_text(6));
    d.status = status.value_or("captured");
    TW_LET(d.error_msg, s.get_opt_text(7));
    auto fav = s.get_flag32(8);
    d.is_favorite = fav && *fav;
    TW_LET(d.processing_time_secs, s.get_opt_number(9));
    TW_LET(d.notes, s.get_opt_text(10));
    TW_LET(d.description, s.get_opt_text(11));
    TW_LET(d.updated_at, s.get_opt_text(12));
    TW_LET(d.quality_score, s.get_opt_number(13));
    TW_LET(d.quality_tier, s.get_opt_text(14));
    TW_LET(d.detected_language, s.get_opt_text(15));
  }
  {
    TW_LET(auto stmt, conn->prepare("SELECT id, uuid, language, is_translation, content, segments_json, source, "
                                    "is_polished, is_diarization_repaired FROM transcripts "
                                    "WHERE meeting_id = ?1 ORDER BY id ASC"));
    TW_TRY(stmt.bind(1, id));
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      TW_LET(auto t, read_transcript_row(stmt, segments));
      if (t.is_translation) {
        d.translations.push_back(std::move(t));
      } else if (!d.transcript ||
                 std::pair(t.is_diarization_repaired, t.is_polished) >=
                     std::pair(d.transcript->is_diarization_repaired, d.transcript->is_polished)) {
        d.transcript = std::move(t);  // on equal flags the row read last wins
      }
    }
  }
  {
    TW_LET(auto stmt, conn->prepare("SELECT id, uuid, language, summary, key_points_json, action_items_json, "
                                    "decisions_json, source, persona, persona_insights, open_questions_json "
                                    "FROM recaps WHERE meeting_id = ?1 ORDER BY id ASC LIMIT 1"));
    TW_TRY(stmt.bind(1, id));
    TW_LET(bool has_row, stmt.step());
    if (has_row) {
      TW_LET(d.recap, read_recap_row(stmt));
    }
  }
  TW_LET(d.action_items, list_meeting_action_items(*conn, id));
  return d;
}

}  // namespace

StorageResult<MeetingDetail> get_meeting_detail(Database& db, int64_t id) {
  return read_meeting_detail(db, id, Segments::kRead);
}

StorageResult<MeetingDetail> get_meeting_detail_as_stored(Database& db, int64_t id) {
  return read_meeting_detail(db, id, Segments::kKeepWrittenText);
}

namespace {

// The record of the runs in progress. Made when first needed, so that it exists whatever
// version the store's layout was made at.
constexpr std::string_view kCreateProcessingRuns = R"sql(
CREATE TABLE IF NOT EXISTS processing_runs (
    meeting_id      INTEGER PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    kind            TEXT NOT NULL,
    previous_status TEXT NOT NULL,
    previous_error  TEXT
);
)sql";

std::string_view run_kind_text(RunKind kind) { return kind == RunKind::Regeneration ? "regenerate" : "process"; }

// A refusal that may pass: not a meeting that is gone.
bool worth_retrying(const StorageError& e) {
  return e.kind != StorageError::Kind::MeetingNotFound && e.kind != StorageError::Kind::NotFound;
}

}  // namespace

StorageResult<void> store_status_retrying(Database& db, int64_t id, std::string_view status,
                                          std::optional<std::string_view> error_msg, const StatusRetry& retry) {
  std::chrono::milliseconds pause = retry.first_pause;
  for (int attempt = 1;; ++attempt) {
    auto stored = update_meeting_status(db, id, status, error_msg);
    if (stored || !worth_retrying(stored.error())) return stored;
    if (attempt >= retry.attempts) {
      log::error(kMeetingsTarget, fmt::format("Could not store the meeting's status: {}", stored.error().message()),
                 {{"meeting_id", id}, {"status", status}, {"attempts", attempt}});
      return stored;
    }
    log::warn(kMeetingsTarget,
              fmt::format("Could not store the meeting's status, trying again: {}", stored.error().message()),
              {{"meeting_id", id}, {"status", status}, {"attempt", attempt}});
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, retry.max_pause);
  }
}

StorageResult<void> begin_processing_run(Database& db, int64_t id, RunKind kind, std::string_view previous_status,
                                         std::optional<std::string_view> previous_error) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_TRY(update_one(*conn, id, "UPDATE meetings SET status = 'processing', error_msg = NULL WHERE id = ?1"));
  TW_TRY(conn->execute(
      "INSERT OR REPLACE INTO processing_runs (meeting_id, kind, previous_status, previous_error) "
      "VALUES (?1, ?2, ?3, ?4)",
      id, run_kind_text(kind), previous_status, previous_error));
  TW_TRY(tx.commit());
  return {};
}

StorageResult<void> end_processing_run(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  TW_TRY(conn->execute("DELETE FROM processing_runs WHERE meeting_id = ?1", id));
  return {};
}

StorageResult<uint64_t> recover_stale_processing(Database& db) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute_batch(kCreateProcessingRuns));
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_LET(auto restored,
         conn->execute("UPDATE meetings SET status = r.previous_status, error_msg = r.previous_error "
                       "FROM processing_runs AS r "
                       "WHERE r.meeting_id = meetings.id AND r.kind = 'regenerate' AND meetings.status = 'processing'"));
  // A low-confidence warning stays in front of the notice.
  TW_LET(auto named, conn->execute("UPDATE meetings SET error_msg = CASE WHEN error_msg IS NULL OR error_msg = '' "
                                   "THEN ?1 ELSE error_msg || char(10) || char(10) || ?1 END "
                                   "WHERE status = 'transcribed' AND id IN "
                                   "(SELECT meeting_id FROM processing_runs WHERE kind = 'process')",
                                   kRecapInterruptedMessage));
  TW_TRY(conn->execute("DELETE FROM processing_runs"));
  TW_LET(auto failed, conn->execute("UPDATE meetings SET status = 'failed', error_msg = ?1 WHERE status = 'processing'",
                                    kInterruptedMessage));
  TW_TRY(tx.commit());
  if (restored > 0)
    log::info(kMeetingsTarget, "Startup: an interrupted recap regeneration left its meetings as they were before",
              {{"count", static_cast<uint64_t>(restored)}});
  if (named > 0)
    log::warn(kMeetingsTarget, "Startup: processing was interrupted while the recap was being written",
              {{"count", static_cast<uint64_t>(named)}});
  return static_cast<uint64_t>(restored + named + failed);
}

namespace {

constexpr uint64_t kMinRecoverableBytes = 10'000;
constexpr uint64_t kReportFloorBytes = 1'000;
constexpr double kWavHeaderBytes = 44.0;
constexpr double kBytesPerSecond = 32'000.0;
constexpr double kShortRecordingSecs = 45.0;

// The start in a name "meeting_{n}.wav", {n} being milliseconds since 1970.
std::optional<detail::Instant> start_from_name(std::string_view name) {
  auto ms = recording_files::start_ms_from_name(name);
  if (!ms) return std::nullopt;
  int64_t secs = *ms >= 0 ? *ms / 1000 : -((-(*ms + 1)) / 1000) - 1;
  return detail::Instant{secs, static_cast<uint32_t>((*ms - secs * 1000) * 1'000'000)};
}

// Back slashes as forward slashes and ASCII letters in lower case, as
// LOWER(REPLACE(path, '\\', '/')) folds them in SQLite.
std::string fold_path(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

uint32_t recover_orphaned_audio(Database& db) {
  namespace fs = std::filesystem;
  fs::path audio_dir = db.audio_dir();
  std::error_code ec;
  if (!fs::exists(audio_dir, ec) || ec) return 0;
  fs::directory_iterator it(audio_dir, ec);
  if (ec) {
    log::warn(kMeetingsTarget, fmt::format("recover_orphaned_audio: failed to read audio dir: {}",
                                   records::IoError::from_error_code(ec).message()));
    return 0;
  }

  // The paths that meetings point to, folded the way the reference check compares them.
  // Read once: asking the table per recording scans every meeting for every file.
  std::optional<std::unordered_set<std::string>> referenced;
  auto load_referenced = [&] {
    auto conn = lock_connection(db);
    auto stmt = conn->prepare("SELECT audio_path FROM meetings WHERE audio_path IS NOT NULL");
    if (!stmt) return;
    std::unordered_set<std::string> paths;
    for (;;) {
      auto row = stmt->step();
      if (!row) return;
      if (!*row) break;
      if (auto text = stmt->get_text(0)) paths.insert(fold_path(*text));
    }
    referenced = std::move(paths);
  };

  uint32_t recovered = 0;
  bool loaded = false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!records::is_valid_utf8(name)) continue;
    if (!recording_files::is_main_recording_name(name)) continue;
    std::error_code size_ec;
    uint64_t size = fs::file_size(it->path(), size_ec);
    if (size_ec) continue;
    fs::path path = audio_dir / name;
    std::string path_text = path.string();
    if (size < kMinRecoverableBytes) {
      if (size > kReportFloorBytes)
        log::warn(kMeetingsTarget,
                  fmt::format("recover_orphaned_audio: skipping small audio file ({} bytes < 10 KB threshold) — file "
                              "preserved on disk",
                              size),
                  {{"audio_path", path_text}, {"file_size", size}});
      continue;
    }

    if (!loaded) {
      load_referenced();
      loaded = true;
    }
    // A failed read of the references skips the recording, as a failed check would.
    if (!referenced || referenced->contains(fold_path(path_text))) continue;
    auto conn = lock_connection(db);

    double duration = (static_cast<double>(size) - kWavHeaderBytes) / kBytesPerSecond;
    fs::path marker = recording_files::marker_path(path);
    if (duration < kShortRecordingSecs) {
      if (fs::exists(marker, ec)) {
        log::info(kMeetingsTarget, "recover_orphaned_audio: deleting marked short auto-detect provisional orphan",
                  {{"audio_path", path_text},
                   {"marker_path", marker.string()},
                   {"duration_secs", duration},
                   {"file_size", size}});
        remove_quietly(path);
        recording_files::remove_side_files(path);
        continue;
      }
      log::debug(kMeetingsTarget, "recover_orphaned_audio: short unmarked orphan preserved and recovered",
                 {{"audio_path", path_text}, {"duration_secs", duration}, {"file_size", size}});
    }

    // A recording cut off by a crash still has zero sizes in its header (or, after a full
    // disk in an older version, sizes past its end): other players only read it mended.
    if (auto repaired = wav::repair_header_sizes(path); !repaired) {
      log::warn(kMeetingsTarget, "recover_orphaned_audio: could not repair the WAV header",
                {{"audio_path", path_text}, {"error", records::IoError::from_error_code(repaired.error()).message()}});
    } else if (repaired->cause != wav::HeaderRepair::Cause::None) {
      log::info(kMeetingsTarget, "recover_orphaned_audio: repaired the WAV header",
                {{"audio_path", path_text}, {"data_size", repaired->data_size}});
    }
    // The per-source files were cut off at the same moment: speaker assignment and other
    // players read them too.
    const recording_files::SourceFiles sides = recording_files::source_files(path);
    for (const fs::path& companion : {sides.mic, sides.lb}) {
      if (!fs::exists(companion, ec)) continue;
      if (auto fixed = wav::repair_header_sizes(companion); !fixed) {
        log::warn(kMeetingsTarget, "recover_orphaned_audio: could not repair the WAV header",
                  {{"audio_path", companion.string()},
                   {"error", records::IoError::from_error_code(fixed.error()).message()}});
      } else if (fixed->cause != wav::HeaderRepair::Cause::None) {
        log::info(kMeetingsTarget, "recover_orphaned_audio: repaired the WAV header",
                  {{"audio_path", companion.string()}, {"data_size", fixed->data_size}});
      }
    }

    detail::Instant start = detail::now_instant();
    std::optional<std::string> started_text;
    if (auto from_name = start_from_name(name)) {
      started_text = detail::format_rfc3339_utc(*from_name);
      if (started_text) start = *from_name;
    }
    if (!started_text) started_text = detail::format_rfc3339_utc(start);
    detail::Instant end_time{start.seconds + static_cast<int64_t>(std::floor(duration)), start.nanos};
    std::string ended_text = detail::format_rfc3339_utc(end_time).value_or(*started_text);
    std::string title = fmt::format("Recovered Meeting {}", detail::format_minutes_utc(start).value_or(""));

    auto inserted = conn->execute(
        "INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'captured')",
        detail::new_uuid(), title, *started_text, ended_text, duration, path_text);
    if (!inserted) {
      log::error(kMeetingsTarget, fmt::format("Failed to create meeting record for orphan: {}", inserted.error().text),
                 {{"audio_path", path_text}});
      continue;
    }
    int64_t meeting_id = conn->last_insert_rowid();
    referenced->insert(fold_path(path_text));
    if (fs::exists(marker, ec)) remove_quietly(marker);
    log::info(kMeetingsTarget, "Recovered orphaned audio file as meeting",
              {{"meeting_id", meeting_id}, {"audio_path", path_text}, {"duration_secs", duration}});
    ++recovered;
  }
  if (recovered > 0) log::info(kMeetingsTarget, "Orphaned audio recovery complete", {{"recovered", recovered}});
  return recovered;
}

}  // namespace tw::storage
