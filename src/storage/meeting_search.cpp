// The meeting search: the plain scan, the transcript index's key and candidates, the
// walk over long transcripts with its SQL functions, and the search that picks among them.
#include "storage/meetings.hpp"

#include "common/text.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tw::storage {
namespace {
using records::MeetingSummary;
}  // namespace

namespace {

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

// The rows the key names in the trigram index `index` (the transcripts', the action
// items' or the notes'), as a sub-select over the parameters from ?`first` on.
std::string candidates(const IndexKey& key, int first, std::string_view index = "transcripts_fts") {
  return key.match.empty()
             ? fmt::format("SELECT doc FROM {}_terms WHERE term >= ?{} AND term < ?{}", index, first, first + 1)
             : fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?{1}", index, first);
}

sql::Result<void> bind_key(sql::Statement& stmt, const IndexKey& key, int first) {
  if (!key.match.empty()) return stmt.bind(first, key.match);
  TW_TRY(stmt.bind(first, key.first));
  return stmt.bind(first + 1, key.after);
}

// The meetings whose short parts match, besides their titles and transcripts: their notes
// and their action items. With a key, only the action items and notes their indexes name
// are read with LIKE (parameters ?8 and ?9); without one, every one. Read once per search,
// as one set; the walk asks it of each meeting only when it holds any (most patterns are in
// no note and no action item, and a walk over thousands of meetings then reads each as
// before).
std::string short_part_meetings(const IndexKey* key) {
  if (!key)
    return "SELECT a.meeting_id FROM action_items a WHERE a.text LIKE ?1 COLLATE NOCASE "
           "UNION SELECT n.id FROM meetings n WHERE n.notes <> '' AND n.notes LIKE ?1 COLLATE NOCASE";
  return fmt::format(
      "SELECT a.meeting_id FROM action_items a WHERE a.id IN ({}) AND a.text LIKE ?1 COLLATE NOCASE "
      "UNION SELECT n.id FROM meetings n WHERE n.id IN ({}) AND n.notes <> '' AND n.notes LIKE ?1 COLLATE NOCASE",
      candidates(*key, 8, "action_items_fts"), candidates(*key, 8, "notes_fts"));
}
// The walk's test of that set (the unary plus keeps the planner from probing it from each
// meeting: the set is made once).
std::string short_parts_match(const IndexKey* key) {
  return fmt::format(" OR +m.id IN ({})", short_part_meetings(key));
}

// Whether any note or action item of the library matches (most searches: none).
StorageResult<bool> short_parts_match_any(sql::Connection& conn, std::string_view query, const IndexKey* key) {
  TW_LET(auto stmt, conn.prepare_cached(fmt::format("SELECT EXISTS ({} LIMIT 1)", short_part_meetings(key))));
  TW_TRY(stmt.bind(1, fmt::format("%{}%", query)));
  if (key) TW_TRY(bind_key(stmt, *key, 8));
  TW_LET(bool has_row, stmt.step());
  if (!has_row) return false;
  TW_LET(auto any, stmt.get_int64(0));
  return any != 0;
}

// The plain search: meetings whose title, notes, an action item or any transcript matches
// the pattern under LIKE's own rules (ASCII case folding, % and _ live), newest first (the
// lower id first between meetings that started at the same time). Every text is read.
StorageResult<std::vector<MeetingSummary>> scan_summaries(Database& db, std::string_view query, uint32_t limit) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare(fmt::format(
                        "SELECT DISTINCT {} FROM meetings m LEFT JOIN transcripts t2 ON t2.meeting_id = m.id "
                        "WHERE (m.title LIKE ?1 COLLATE NOCASE OR t2.content LIKE ?1 COLLATE NOCASE{}) "
                        "ORDER BY m.started_at DESC, m.id LIMIT ?2",
                        detail::kSummaryColumns, short_parts_match(nullptr))));
  TW_TRY(stmt.bind_all(fmt::format("%{}%", query), limit));
  return detail::read_summaries(stmt);
}

StorageResult<bool> index_finds_any(sql::Connection& conn, const IndexKey& key) {
  TW_LET(auto stmt, conn.prepare_cached(fmt::format("SELECT EXISTS ({} LIMIT 1)", candidates(key, 1))));
  TW_TRY(bind_key(stmt, key, 1));
  TW_LET(bool has_row, stmt.step());
  if (!has_row) return false;
  TW_LET(auto any, stmt.get_int64(0));
  return any != 0;
}

// Whether the library holds the trigram index `name` (a library of a later version, left
// as it is, may not).
bool has_index(sql::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare_cached("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt || !stmt->bind(1, fmt::format("{}_terms", name))) return false;
  const bool found = stmt->step().value_or(false) && stmt->get_int64(0).value_or(0) > 0;
  stmt->reset();
  return found;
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
// names, or none (only titles, notes and action items are read).
enum class Transcripts { kAll, kIndexed, kNone };

// Whether any note or action item matches, and the key that names those that can (null:
// every one is read).
struct ShortParts {
  bool any = false;
  const IndexKey* key = nullptr;
};

// One stretch of the walk: the meetings in the answer's order (the start-time index; the
// lower id first between equal start times) after `after` (null: from the newest) whose
// title, notes, an action item or a transcript matches, up to `limit` of them, appended to `out`. LIKE stays the
// final word, so the index can only save work, never change the answer. With a watch the
// stretch ends early once the pattern shows itself rare.
StorageResult<void> walk(sql::Connection& conn, std::string_view query, uint32_t limit, Transcripts transcripts,
                         const ShortParts& short_parts, const IndexKey* key, const MeetingSummary* after,
                         WalkWatch* watch, std::vector<MeetingSummary>& out) {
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
         conn.prepare_cached(fmt::format("SELECT {} FROM meetings m WHERE {}(m.title LIKE ?1 COLLATE NOCASE{}{}) "
                                         "ORDER BY m.started_at DESC, m.id LIMIT ?2",
                                         detail::kSummaryColumns, from_key,
                                         short_parts.any ? short_parts_match(short_parts.key) : std::string(),
                                         transcript_match)));
  TW_TRY(stmt.bind_all(fmt::format("%{}%", query), limit));
  if (transcripts == Transcripts::kIndexed) TW_TRY(bind_key(stmt, *key, 3));
  if (short_parts.any && short_parts.key) TW_TRY(bind_key(stmt, *short_parts.key, 8));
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
sql::Result<void> prepare_for_search(sql::Connection& conn) {
  // The search's statements are kept compiled and bound anew for each query. SQLite marks a
  // statement whose LIKE has a bound pattern as planned for that value and compiles it
  // again at every new binding (a search then compiled its walk and, for each meeting it
  // answered, its look-ups of notes and action items); its patterns always begin with '%',
  // where the value changes no plan: plans that stay as compiled.
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr) != SQLITE_OK)
    return std::unexpected(conn.last_error(SQLITE_ERROR));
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
namespace {

// The first place of `needle` in `hay` under ASCII case folding, as LIKE folds; npos when
// it is not there as typed (a pattern with wildcards).
std::size_t find_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return fold(a) == fold(b); });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// Some words around the first match of `query` in `text`: about 40 characters before it
// and 80 after, cut at spaces and never inside a character, "…" where text was left out.
// A text short enough is whole; one where the query is not found as typed (wildcards)
// answers its opening.
std::string excerpt_around(std::string_view text, std::string_view query) {
  constexpr std::size_t kBefore = 40, kAfter = 80;
  text = text::trim(text);
  std::size_t at = find_folded(text, query);
  if (at == std::string_view::npos) at = 0;
  std::size_t from = at > kBefore ? at - kBefore : 0;
  std::size_t to = std::min(text.size(), at + query.size() + kAfter);
  auto char_start = [&](std::size_t i) {
    while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  from = char_start(from);
  to = char_start(to);
  if (from > 0) {
    const std::size_t space = text.find(' ', from);
    if (space != std::string_view::npos && space < at) from = space + 1;
  }
  if (to < text.size()) {
    const std::size_t space = text.rfind(' ', to);
    if (space != std::string_view::npos && space > at + query.size()) to = space;
  }
  std::string out = from > 0 ? "…" : "";
  out += text.substr(from, to - from);
  if (to < text.size()) out += "…";
  return out;
}

// Where each meeting found matched when not in its title: its notes, an action item, else
// a transcript, with an excerpt around the match. Reads only the answered meetings' parts.
// The openings of transcripts (their first pages, cut where a character begins), read
// through one blob handle moved from row to row (opening a handle compiles a statement):
// a common word's match is there, and a long transcript is not read whole for it.
class Openings {
 public:
  explicit Openings(sql::Connection& conn) : conn_(conn) {}
  Openings(const Openings&) = delete;
  Openings& operator=(const Openings&) = delete;
  ~Openings() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  // Empty when it cannot be read.
  std::string of(int64_t id);

 private:
  sql::Connection& conn_;
  sqlite3_blob* blob_ = nullptr;
};

std::string Openings::of(int64_t id) {
  const int rc = blob_ ? sqlite3_blob_reopen(blob_, id)
                       : sqlite3_blob_open(conn_.raw(), "main", "transcripts", "content", id, 0, &blob_);
  if (rc != SQLITE_OK) {
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
    return {};
  }
  const int size = std::min(sqlite3_blob_bytes(blob_), detail::kSearchOpeningBytes + 1);
  std::string out(static_cast<std::size_t>(size), '\0');
  const bool read = sqlite3_blob_read(blob_, out.data(), size, 0) == SQLITE_OK;
  const bool whole = sqlite3_blob_bytes(blob_) == size;
  if (!read) return {};
  if (!whole) {
    std::size_t end = out.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

// Where each meeting found matched when not in its title: its notes, an action item, else
// a transcript, with an excerpt around the match. Reads only the answered meetings' parts,
// and of a transcript its opening when the match is there. `short_parts` says whether any
// note or action item of the library matches at all: when none does (most searches), no
// meeting's notes or action items are asked again.
StorageResult<void> add_matches(sql::Connection& conn, std::string_view query, bool short_parts,
                                std::vector<MeetingSummary>& found) {
  const std::string pattern = fmt::format("%{}%", query);
  auto first_match = [&](const char* sql_text, int64_t id) -> StorageResult<std::optional<std::string>> {
    TW_LET(auto stmt, conn.prepare_cached(sql_text));
    TW_TRY(stmt.bind_all(pattern, id));
    TW_LET(bool has_row, stmt.step());
    if (!has_row) return std::optional<std::string>();
    TW_LET(auto text, stmt.get_opt_text_view(0));
    return std::optional<std::string>(excerpt_around(text.value_or(""), query));
  };
  Openings openings(conn);
  for (auto& m : found) {
    if (sqlite3_strlike(pattern.c_str(), m.title.c_str(), 0) == 0) continue;  // the title shows it
    if (short_parts) {
      TW_LET(auto notes, first_match("SELECT notes FROM meetings WHERE id = ?2 AND notes <> '' AND "
                                     "notes LIKE ?1 COLLATE NOCASE",
                                     m.id));
      if (notes) {
        m.match = records::SearchMatch{.field = "notes", .excerpt = std::move(*notes)};
        continue;
      }
      TW_LET(auto item, first_match("SELECT text FROM action_items WHERE meeting_id = ?2 AND "
                                    "text LIKE ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                                    m.id));
      if (item) {
        m.match = records::SearchMatch{.field = "actionItem", .excerpt = std::move(*item)};
        continue;
      }
    }
    // The openings first; a match further in is found by reading the transcripts whole.
    TW_LET(auto ids, conn.prepare_cached("SELECT id FROM transcripts WHERE meeting_id = ?1 ORDER BY id"));
    TW_TRY(ids.bind(1, m.id));
    std::optional<std::string> spoken;
    for (;;) {
      TW_LET(bool has_row, ids.step());
      if (!has_row) break;
      TW_LET(auto id, ids.get_int64(0));
      const std::string opening = openings.of(id);
      if (!opening.empty() && sqlite3_strlike(pattern.c_str(), opening.c_str(), 0) == 0) {
        spoken = excerpt_around(opening, query);
        break;
      }
    }
    ids.reset();
    if (!spoken) {
      TW_LET(auto whole, first_match("SELECT content FROM transcripts WHERE meeting_id = ?2 AND "
                                     "content LIKE ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                                     m.id));
      spoken = std::move(whole);
    }
    if (spoken) m.match = records::SearchMatch{.field = "transcript", .excerpt = std::move(*spoken)};
  }
  return {};
}

StorageResult<std::vector<MeetingSummary>> search_summaries(sql::Connection& conn, const ShortParts& short_parts,
                                                            const IndexKey* key, std::string_view query,
                                                            uint32_t limit) {
  std::vector<MeetingSummary> out;
  if (!key) {
    TW_TRY(walk(conn, query, limit, Transcripts::kAll, short_parts, nullptr, nullptr, nullptr, out));
    return out;
  }
  WalkWatch watch(fmt::format("%{}%", query));
  TW_TRY(walk(conn, query, limit, Transcripts::kAll, short_parts, nullptr, nullptr, &watch, out));
  if (!watch.stopped || out.size() >= limit) return out;
  const uint32_t left = limit - static_cast<uint32_t>(out.size());
  const std::optional<MeetingSummary> after = out.empty() ? std::nullopt : std::optional(out.back());
  TW_LET(bool any, index_finds_any(conn, *key));
  TW_TRY(walk(conn, query, left, any ? Transcripts::kIndexed : Transcripts::kNone, short_parts, key,
              after ? &*after : nullptr, nullptr, out));
  return out;
}

StorageResult<std::vector<MeetingSummary>> search_with_matches(Database& db, std::string_view query,
                                                               uint32_t limit) {
  // One hold of the connection for both: the matches are read from what the search saw.
  auto conn = lock_connection(db);
  const std::optional<IndexKey> key = index_key(query);
  const IndexKey* transcripts_key = key && has_index(*conn, "transcripts_fts") ? &*key : nullptr;
  ShortParts short_parts;
  short_parts.key = key && has_index(*conn, "action_items_fts") && has_index(*conn, "notes_fts") ? &*key : nullptr;
  TW_LET(short_parts.any, short_parts_match_any(*conn, query, short_parts.key));
  TW_LET(auto found, search_summaries(*conn, short_parts, transcripts_key, query, limit));
  TW_TRY(add_matches(*conn, query, short_parts.any, found));
  return found;
}

}  // namespace

StorageResult<std::vector<MeetingSummary>> search_meeting_summaries(Database& db, std::string_view query,
                                                                    uint32_t limit) {
  auto found = search_with_matches(db, query, limit);
  // A run outcome the store still refuses shows in place of the stored status.
  if (found) apply_kept_status(db, *found);
  return found;
}

namespace detail {
StorageResult<std::vector<MeetingSummary>> search_meeting_summaries_by_scan(Database& db, std::string_view query,
                                                                            uint32_t limit) {
  return scan_summaries(db, query, limit);
}
}  // namespace detail

}  // namespace tw::storage
