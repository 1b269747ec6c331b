// Store benchmarks on a library of 10,000 meetings (2,000 with 60 KB transcripts, an hour
// each): the meeting list, the search, a detail with 10,000 segments (and its answer), the settings load and
// the orphan scan over 5,000 recordings; the search also on a library of 10,000 meetings
// with 3 KB transcripts; the calendar's month and the day view on libraries of 10,000 and
// 100,000 meetings, beside the statements they are measured against. Prints EXPLAIN QUERY PLAN of the list queries first. Runs under
// the program's heap settings (bench/support/program_heap.cpp).
#include "platform/secrets/secrets.hpp"
#include "recorder/recorder.hpp"
#include "storage/dashboard.hpp"
#include "storage/database.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/sqlite.hpp"
#include "storage/transcripts.hpp"
#include "support/meeting_rows.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace tw;

constexpr int kMeetings = 10'000;
constexpr int kWithTranscripts = 2'000;
constexpr size_t kTranscriptBytes = 60 * 1024;
constexpr int kDetailSegments = 10'000;
constexpr int kOrphanFiles = 5'000;

struct Library {
  fs::path root;
  storage::DatabasePtr db;
  int64_t detail_id = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

std::string words(std::mt19937& rng, size_t bytes) {
  static const char* vocab[] = {"project", "timeline", "customer", "review", "deploy", "metrics", "design",
                                "the",     "and",      "we",       "should", "next",   "week",    "team"};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += vocab[rng() % (sizeof vocab / sizeof *vocab)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

Library& library() {
  static Library lib = [] {
    Library l;
    std::string tmpl = (fs::temp_directory_path() / "tallywick-bench-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    l.root = tmpl;
    platform::secrets::set_key_file_override(l.root / "secret.key");
    fs::path data = l.root / "data";
    check(storage::open_database(data).has_value(), "first open");
    auto db = storage::open_database(data);
    check(db.has_value(), "second open");
    l.db = *db;

    std::mt19937 rng(42);
    {
      auto conn = storage::lock_connection(*l.db);
      check(conn->execute_batch("BEGIN").has_value(), "begin");
      auto meeting = conn->prepare(
          "INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'completed')");
      auto transcript = conn->prepare(
          "INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source) "
          "VALUES (?1, ?2, 'en', ?3, '[]', 'whisper-local')");
      auto recap = conn->prepare(
          "INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, "
          "decisions_json, source, open_questions_json) VALUES (?1, ?2, 'en', ?3, '[]', '[]', '[]', 'rule-based', '[]')");
      auto item = conn->prepare("INSERT INTO action_items (uuid, meeting_id, text) VALUES (?1, ?2, ?3)");
      check(meeting && transcript && recap && item, "prepare");
      for (int i = 0; i < kMeetings; ++i) {
        int64_t secs = 1'700'000'000 + static_cast<int64_t>(i) * 3600;
        std::string started = fmt::format("2023-{:02}-{:02}T{:02}:00:00+00:00", 1 + i % 12, 1 + i % 28, i % 24);
        meeting->reset();
        check(meeting->bind_all(storage::new_uuid_string(), fmt::format("Meeting {}", i), started, started, 1800.0,
                                (data / "audio" / fmt::format("meeting_{}.wav", secs * 1000)).string())
                  .has_value(),
              "bind meeting");
        check(meeting->run().has_value(), "insert meeting");
        int64_t id = conn->last_insert_rowid();
        if (i < kWithTranscripts) {
          transcript->reset();
          check(transcript->bind_all(storage::new_uuid_string(), id, words(rng, kTranscriptBytes)).has_value(), "bt");
          check(transcript->run().has_value(), "insert transcript");
        }
        if (i % 2 == 0) {
          recap->reset();
          check(recap->bind_all(storage::new_uuid_string(), id, words(rng, 400)).has_value(), "br");
          check(recap->run().has_value(), "insert recap");
          for (int k = 0; k < 3; ++k) {
            item->reset();
            check(item->bind_all(storage::new_uuid_string(), id, "follow up").has_value(), "bi");
            check(item->run().has_value(), "insert item");
          }
        }
      }
      check(conn->execute_batch("COMMIT; ANALYZE;").has_value(), "commit");
    }

    // One meeting with a 10,000-segment transcript.
    l.detail_id = storage::create_meeting(*l.db, "Long detail", "2022-01-01T00:00:00+00:00").value();
    storage::NewTranscript t{.language = "en", .source = "whisper-local"};
    for (int s = 0; s < kDetailSegments; ++s)
      t.segments.push_back({s * 2.0, s * 2.0 + 1.9, words(rng, 60), s % 2 ? "You" : "Remote", std::nullopt});
    t.content = "long";
    check(storage::insert_transcript(*l.db, l.detail_id, t).has_value(), "detail transcript");

    // Settings with both secrets protected.
    auto settings = records::default_app_settings();
    settings.openai_api_key = "sk-benchmark-0123456789abcdef";
    settings.hf_token = "hf_benchmark";
    check(storage::save_settings(*l.db, settings).has_value(), "save settings");

    // 5,000 recordings on disk, each referenced by a meeting (the steady state at start-up).
    for (int i = 0; i < kOrphanFiles; ++i) {
      int64_t secs = 1'700'000'000 + static_cast<int64_t>(i) * 3600;
      fs::path p = data / "audio" / fmt::format("meeting_{}.wav", secs * 1000);
      { std::ofstream(p, std::ios::binary); }
      fs::resize_file(p, 64'044);  // sparse: 2 s of audio
    }
    return l;
  }();
  return lib;
}

// 10,000 meetings, each with a 3 KB transcript.
storage::Database& short_library() {
  static storage::DatabasePtr db = [] {
    std::string tmpl = (fs::temp_directory_path() / "tallywick-bench-short-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    const fs::path data = fs::path(tmpl) / "data";
    check(storage::open_database(data).has_value(), "first open");
    auto opened = storage::open_database(data);
    check(opened.has_value(), "second open");
    std::mt19937 rng(7);
    bench::insert_meetings(**opened, kMeetings, [&] { return words(rng, 3 * 1024); });
    return *opened;
  }();
  return *db;
}

void print_plan(const char* label, const std::string& sql) {
  auto conn = storage::lock_connection(*library().db);
  auto stmt = conn->prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt) {
    std::printf("%s: %s\n", label, stmt.error().text.c_str());
    return;
  }
  std::printf("EXPLAIN QUERY PLAN %s\n", label);
  while (stmt->step().value_or(false)) std::printf("  %s\n", stmt->get_text(3).value_or("?").c_str());
}

void BM_ListMeetingSummaries(benchmark::State& state) {
  auto& lib = library();
  auto offset = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto list = storage::list_meeting_summaries(*lib.db, 50, offset);
    if (!list || list->size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListMeetingSummaries)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

// The search as the program runs it (arg 2 = 1) and the plain LIKE scan of every title
// and transcript in the answer's order (arg 2 = 0), on the library of long transcripts
// (arg 0 = 0) and on the one of short transcripts (arg 0 = 1), for each class of query
// (arg 1): a title hit, a word found nowhere, a word in every transcript (far more matches
// than the limit), two characters in every transcript, and two found nowhere.
void BM_SearchMeetingSummaries(benchmark::State& state) {
  storage::Database& db = state.range(0) == 0 ? *library().db : short_library();
  static const char* const queries[] = {"Meeting 99", "no-such-word", "project", "we", "zq"};
  static const char* const classes[] = {"title_hit", "miss", "in_every_transcript", "two_chars_hit",
                                        "two_chars_miss"};
  const char* query = queries[state.range(1)];
  const bool program = state.range(2) == 1;
  std::size_t found = 0;
  for (auto _ : state) {
    auto list = program ? storage::search_meeting_summaries(db, query, 50)
                        : storage::detail::search_meeting_summaries_by_scan(db, query, 50);
    if (!list) state.SkipWithError("search failed");
    found = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetLabel(fmt::format("{} {} \"{}\" {}", state.range(0) == 0 ? "60KB" : "3KB", classes[state.range(1)],
                             query, program ? "search" : "plain_scan"));
}
BENCHMARK(BM_SearchMeetingSummaries)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The file size of the library with its transcript index and, from a copy with the index
// dropped and the file vacuumed, without it.
void BM_DatabaseSizeWithAndWithoutIndex(benchmark::State& state) {
  auto& lib = library();
  const fs::path file = lib.root / "data" / "tallywick.db";
  double with_mb = 0, without_mb = 0;
  for (auto _ : state) {
    {
      auto conn = storage::lock_connection(*lib.db);
      check(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;").has_value(), "vacuum");
    }
    with_mb = static_cast<double>(fs::file_size(file)) / 1e6;
    const fs::path copy = lib.root / "without-index.db";
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    auto conn = storage::sql::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
    check(conn.has_value(), "open copy");
    check(conn->execute_batch("DROP TRIGGER IF EXISTS transcripts_fts_insert; DROP TRIGGER IF EXISTS transcripts_fts_delete; "
                              "DROP TRIGGER IF EXISTS transcripts_fts_update; DROP TABLE IF EXISTS transcripts_fts_terms; "
                              "DROP TABLE IF EXISTS transcripts_fts; VACUUM;")
              .has_value(),
          "drop index");
    without_mb = static_cast<double>(fs::file_size(copy)) / 1e6;
  }
  state.counters["with_index_mb"] = with_mb;
  state.counters["without_index_mb"] = without_mb;
}
BENCHMARK(BM_DatabaseSizeWithAndWithoutIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetMeetingDetail10kSegments(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto d = storage::get_meeting_detail(*lib.db, lib.detail_id);
    if (!d || d->transcript->segments.size() != kDetailSegments) state.SkipWithError("detail failed");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_GetMeetingDetail10kSegments)->Unit(benchmark::kMillisecond);

// The detail's answer as the get_meeting command makes it, with the stored segment list kept
// as its text (arg 1), and from the read segments written again (arg 0): beside the store's
// read above, what the command adds to it.
void BM_MeetingDetailAnswer10kSegments(benchmark::State& state) {
  auto& lib = library();
  const bool kept = state.range(0) == 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto d = kept ? storage::get_meeting_detail_as_stored(*lib.db, lib.detail_id)
                  : storage::get_meeting_detail(*lib.db, lib.detail_id);
    if (!d || !d->transcript) {
      state.SkipWithError("detail failed");
      break;
    }
    std::string answer = records::meeting_detail_response(std::move(*d));
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetLabel(kept ? "segments_kept_as_stored" : "segments_read_and_written");
}
BENCHMARK(BM_MeetingDetailAnswer10kSegments)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LoadSettings(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto s = storage::load_settings(*lib.db);
    if (!s || !s->openai_api_key) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

void BM_OrphanScan5000Files(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto n = recorder::recover_orphaned_audio(*lib.db);
    if (n != 0) state.SkipWithError("unexpected orphans");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_OrphanScan5000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The date views --------------------------------------------------------------------

// A library of `count` meetings started evenly over three years from 2023 (half of them with
// a recap and three action items), in the store's own start-time form.
storage::Database& dated_library(int count) {
  static std::map<int, storage::DatabasePtr> made;
  auto& db = made[count];
  if (db) return *db;
  std::string tmpl = (fs::temp_directory_path() / "tallywick-bench-dates-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const fs::path data = fs::path(tmpl) / "data";
  check(storage::open_database(data).has_value(), "first open");
  auto opened = storage::open_database(data);
  check(opened.has_value(), "second open");
  db = *opened;
  auto conn = storage::lock_connection(*db);
  check(conn->execute_batch("BEGIN").has_value(), "begin");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (uuid, title, started_at, duration_sec, status) VALUES (?1, ?2, ?3, 1800.0, 'completed')");
  auto recap = conn->prepare(
      "INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, decisions_json, "
      "source, open_questions_json) VALUES (?1, ?2, 'en', 'A summary of the meeting.', '[]', '[]', '[]', "
      "'rule-based', '[]')");
  auto item = conn->prepare("INSERT INTO action_items (uuid, meeting_id, text) VALUES (?1, ?2, 'follow up')");
  check(meeting && recap && item, "prepare");
  const int64_t first = 1'672'531'200;  // 2023-01-01T00:00:00Z
  const int64_t span = int64_t{3} * 365 * 86400;
  for (int i = 0; i < count; ++i) {
    const std::time_t t = static_cast<std::time_t>(first + span * i / count);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const std::string started = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900,
                                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    meeting->reset();
    check(meeting->bind_all(storage::new_uuid_string(), fmt::format("Meeting {}", i), started).has_value(), "bm");
    check(meeting->run().has_value(), "insert meeting");
    const int64_t id = conn->last_insert_rowid();
    if (i % 2 == 0) {
      recap->reset();
      check(recap->bind_all(storage::new_uuid_string(), id).has_value(), "br");
      check(recap->run().has_value(), "insert recap");
      for (int k = 0; k < 3; ++k) {
        item->reset();
        check(item->bind_all(storage::new_uuid_string(), id).has_value(), "bi");
        check(item->run().has_value(), "insert item");
      }
    }
  }
  check(conn->execute_batch("COMMIT; ANALYZE;").has_value(), "commit");
  return *db;
}

// The UTC text of local midnight at the start of `date` plus `days`, to the second.
std::string local_midnight(const char* date, int days) {
  std::tm tm{};
  check(::strptime(date, "%Y-%m-%d", &tm) != nullptr, "date");
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

constexpr const char* kMonthFirst = "2024-06-01";
constexpr const char* kMonthLast = "2024-06-30";
constexpr const char* kDay = "2024-06-12";

// Steps a statement to its end; the rows it gave.
template <class Row>
std::size_t step_all(storage::sql::Statement& stmt, Row row) {
  std::size_t n = 0;
  while (stmt.step().value_or(false)) {
    row(stmt);
    ++n;
  }
  return n;
}

// The calendar's month (get_dates_with_meetings) on a library of arg 0 meetings: as the
// program answers it (arg 1 = 0), with the statement of the earlier build that read every
// row (arg 1 = 1), and the plain statement over the index range of the month's UTC bounds
// (arg 1 = 2), which the program's answer is measured against.
void BM_DatesOfMonth(benchmark::State& state) {
  storage::Database& db = dated_library(static_cast<int>(state.range(0)));
  const int how = static_cast<int>(state.range(1));
  const std::string from = local_midnight(kMonthFirst, 0), to = local_midnight(kMonthLast, 1);
  std::size_t days = 0;
  for (auto _ : state) {
    if (how == 0) {
      auto dates = storage::list_meeting_dates(db, kMonthFirst, kMonthLast);
      if (!dates) state.SkipWithError("dates failed");
      days = dates ? dates->size() : 0;
      benchmark::DoNotOptimize(dates);
      continue;
    }
    auto conn = storage::lock_connection(db);
    auto stmt = how == 1 ? conn->prepare("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                         "WHERE day >= ?1 AND day <= ?2 ORDER BY day ASC")
                         : conn->prepare("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                         "WHERE started_at >= ?1 AND started_at < ?2 ORDER BY day ASC");
    check(stmt.has_value(), "prepare dates");
    check(how == 1 ? stmt->bind_all(kMonthFirst, kMonthLast).has_value() : stmt->bind_all(from, to).has_value(),
          "bind dates");
    std::vector<std::string> out;
    days = step_all(*stmt, [&](auto& s) { out.push_back(s.get_text(0).value_or("")); });
    benchmark::DoNotOptimize(out);
  }
  state.counters["days"] = static_cast<double>(days);
  static const char* const label[] = {"program", "earlier_statement_every_row", "index_range_statement"};
  state.SetLabel(fmt::format("{} meetings, {}", state.range(0), label[how]));
}
BENCHMARK(BM_DatesOfMonth)->ArgsProduct({{10'000, 100'000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// The day view (get_daily_dashboard) on a library of arg 0 meetings: as the program builds
// it (arg 1 = 0: the day's meetings, their action items and the note), the earlier build's
// meeting statement that read every row (arg 1 = 1), and the plain statements the day view
// needs, prepared afresh and stepped as the sqlite3 shell runs them (arg 1 = 2): the same
// meeting columns over the index range of the day's UTC bounds, the action items of those
// meetings through the same range, and the day's note.
void BM_DayDashboard(benchmark::State& state) {
  storage::Database& db = dated_library(static_cast<int>(state.range(0)));
  const int how = static_cast<int>(state.range(1));
  const std::string from = local_midnight(kDay, 0), to = local_midnight(kDay, 1);
  const std::string cols(storage::detail::kSummaryColumns);
  std::size_t meetings = 0;
  for (auto _ : state) {
    if (how == 0) {
      auto day = storage::load_daily_dashboard(db, kDay);
      if (!day) state.SkipWithError("dashboard failed");
      meetings = day ? day->meetings.size() : 0;
      benchmark::DoNotOptimize(day);
      continue;
    }
    auto conn = storage::lock_connection(db);
    auto stmt = how == 1 ? conn->prepare("SELECT " + cols +
                                         " FROM meetings m WHERE date(m.started_at, 'localtime') = ?1 "
                                         "ORDER BY m.started_at DESC")
                         : conn->prepare("SELECT " + cols +
                                         " FROM meetings m WHERE m.started_at >= ?1 AND m.started_at < ?2 "
                                         "ORDER BY m.started_at DESC");
    check(stmt.has_value(), "prepare day");
    check(how == 1 ? stmt->bind_all(kDay).has_value() : stmt->bind_all(from, to).has_value(), "bind day");
    std::vector<records::MeetingSummary> out;
    meetings = step_all(*stmt, [&](auto& s) { out.push_back(storage::detail::read_summary_row(s).value()); });
    benchmark::DoNotOptimize(out);
    if (how == 1) continue;
    auto items = conn->prepare("SELECT " + std::string(storage::detail::kActionItemColumns) +
                               " FROM action_items WHERE meeting_id IN (SELECT id FROM meetings WHERE started_at >= "
                               "?1 AND started_at < ?2) ORDER BY created_at ASC, id ASC");
    check(items.has_value() && items->bind_all(from, to).has_value(), "prepare items");
    std::vector<records::ActionItem> item_rows;
    step_all(*items, [&](auto& s) { item_rows.push_back(storage::detail::read_action_item_row(s).value()); });
    benchmark::DoNotOptimize(item_rows);
    auto note = conn->prepare("SELECT content FROM daily_notes WHERE date = ?1");
    check(note.has_value() && note->bind_all(kDay).has_value(), "prepare note");
    std::string note_text;
    step_all(*note, [&](auto& s) { note_text = s.get_text(0).value_or(""); });
    benchmark::DoNotOptimize(note_text);
  }
  state.counters["meetings"] = static_cast<double>(meetings);
  static const char* const label[] = {"program", "earlier_statement_every_row", "index_range_statements"};
  state.SetLabel(fmt::format("{} meetings, {}", state.range(0), label[how]));
}
BENCHMARK(BM_DayDashboard)->ArgsProduct({{10'000, 100'000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The date views in a zone an hour or two east of UTC, so local days are not UTC days.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  library();
  std::string cols(storage::detail::kSummaryColumns);
  print_plan("list_meeting_summaries",
             "SELECT " + cols + " FROM meetings m ORDER BY m.started_at DESC LIMIT 50 OFFSET 5000");
  print_plan("search_meeting_summaries (by scan)",
             "SELECT DISTINCT " + cols +
                 " FROM meetings m LEFT JOIN transcripts t2 ON t2.meeting_id = m.id WHERE m.title LIKE '%x%' "
                 "COLLATE NOCASE OR t2.content LIKE '%x%' COLLATE NOCASE ORDER BY m.started_at DESC, m.id LIMIT 50");
  print_plan("search_meeting_summaries (indexed walk)",
             "SELECT " + cols +
                 " FROM meetings m WHERE (m.title LIKE '%xyz%' COLLATE NOCASE OR EXISTS (SELECT 1 FROM transcripts t2 "
                 "WHERE t2.meeting_id = m.id AND +t2.id IN (SELECT rowid FROM transcripts_fts WHERE transcripts_fts "
                 "MATCH '\"xyz\"') AND t2.content LIKE '%xyz%' COLLATE NOCASE)) ORDER BY m.started_at DESC, m.id LIMIT 50");
  print_plan("search_meeting_summaries (walk while the pattern is common)",
             "SELECT " + cols +
                 " FROM meetings m WHERE (m.title LIKE '%xyz%' COLLATE NOCASE OR EXISTS (SELECT 1 FROM transcripts t2 "
                 "WHERE t2.meeting_id = m.id AND walk_watch(NULL, t2.id) AND (walk_opening(NULL, t2.id) OR t2.content LIKE '%xyz%' COLLATE NOCASE))) "
                 "ORDER BY m.started_at DESC, m.id LIMIT 50");
  print_plan("get_meeting_detail transcripts",
             "SELECT id FROM transcripts WHERE meeting_id = 1 ORDER BY id ASC");
  print_plan("get_meeting_detail recap", "SELECT id FROM recaps WHERE meeting_id = 1 ORDER BY id ASC LIMIT 1");
  print_plan("list_meeting_action_items",
             "SELECT id FROM action_items WHERE meeting_id = 1 ORDER BY created_at ASC, id ASC");
  print_plan("orphan reference check",
             "SELECT COUNT(*) > 0 FROM meetings WHERE LOWER(REPLACE(audio_path, '\\', '/')) = LOWER(REPLACE('x', '\\', "
             "'/'))");
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(library().root, ec);
  return 0;
}
