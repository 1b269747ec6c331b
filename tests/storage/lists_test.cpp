// Meeting list, search, dates (local calendar days) and detail; transcript and recap rows.
#include "storage/action_items.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/meetings.hpp"
#include "storage/transcripts.hpp"
#include "support/storage_fixture.hpp"
#include "support/time_zone.hpp"

#include <algorithm>
#include <cctype>

namespace tw::test {
namespace {

using records::GeneratedRecap;
using storage::NewTranscript;

class ListsTest : public StorageTest {
 protected:
  int64_t make(std::string_view title, std::string_view started_at) {
    return storage::create_meeting(db(), title, started_at).value();
  }
  int64_t transcript(int64_t meeting, std::string content, bool translation = false, bool polished = false,
                     bool repaired = false) {
    NewTranscript t{.language = "en", .content = std::move(content), .source = "whisper-local"};
    t.is_translation = translation;
    t.is_polished = polished;
    t.is_diarization_repaired = repaired;
    return storage::insert_transcript(db(), meeting, t).value();
  }
  std::vector<std::string> titles(const std::vector<records::MeetingSummary>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.title);
    return out;
  }
  // The indexed search answers the same meetings, in the same order, as the plain scan.
  void expect_search_as_scan(const char* q, uint32_t limit) {
    auto indexed = storage::search_meeting_summaries(db(), q, limit);
    auto scanned = storage::detail::search_meeting_summaries_by_scan(db(), q, limit);
    ASSERT_TRUE(indexed && scanned) << q;
    std::vector<int64_t> a, b;
    for (const auto& m : *indexed) a.push_back(m.id);
    for (const auto& m : *scanned) b.push_back(m.id);
    EXPECT_EQ(a, b) << "query " << q << " limit " << limit;
  }
};

TEST_F(ListsTest, TranscriptAndRecapRowsHoldTheirStoredForms) {
  auto id = make("m", "2024-03-02T10:00:00Z");
  transcript(id, "x");
  EXPECT_EQ(scalar_text("SELECT segments_json FROM transcripts"), "[]");
  EXPECT_EQ(scalar_int("SELECT is_translation + is_polished + is_diarization_repaired FROM transcripts"), 0);
  GeneratedRecap empty;
  empty.source = "rule-based";
  ASSERT_TRUE(storage::insert_recap(db(), id, empty, "en"));
  EXPECT_EQ(scalar_text("SELECT key_points_json || action_items_json || decisions_json || open_questions_json "
                        "FROM recaps"),
            "[][][][]");
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM recaps WHERE summary IS NULL AND persona IS NULL "
                       "AND persona_insights IS NULL"),
            1);
  GeneratedRecap r;
  r.key_points = {"say \"hi\"\\", "line\nbreak\x01", "Zoë"};
  r.persona_insights = "{\"b\":1,\"a\":2}";
  auto second = storage::insert_recap(db(), id, r, "en").value();
  EXPECT_EQ(scalar_text(fmt::format("SELECT key_points_json FROM recaps WHERE id = {}", second)),
            "[\"say \\\"hi\\\"\\\\\",\"line\\nbreak\\u0001\",\"Zoë\"]");
  EXPECT_EQ(scalar_text(fmt::format("SELECT persona_insights FROM recaps WHERE id = {}", second)), *r.persona_insights);
  EXPECT_NE(scalar_text("SELECT uuid FROM recaps WHERE id = 1"), scalar_text("SELECT uuid FROM recaps WHERE id = 2"));
  EXPECT_EQ(storage::delete_recaps_for_meeting(db(), id).value(), 2u);
  EXPECT_EQ(storage::delete_transcripts_for_meeting(db(), id).value(), 1u);
  EXPECT_EQ(storage::delete_transcripts_for_meeting(db(), id).value(), 0u);
  auto orphan = storage::insert_transcript(db(), 999, NewTranscript{.language = "en", .content = "x"});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(ListsTest, SummariesPageNewestFirstWithFlagsPreviewAndCounts) {
  auto a = make("A", "2024-03-01T10:00:00Z");
  auto b = make("B", "2024-03-03T10:00:00Z");
  make("C", "2024-03-02T10:00:00Z");
  ASSERT_TRUE(storage::finish_meeting(db(), a, "e", 12.5, "/x.wav"));
  transcript(a, "only a translation", true);
  GeneratedRecap r;
  r.summary = std::string(150, 'x') + "é";
  r.summary = std::string(119, 'a') + "éééé";
  ASSERT_TRUE(storage::insert_recap(db(), b, r, "en"));
  GeneratedRecap later;
  later.summary = "second recap";
  ASSERT_TRUE(storage::insert_recap(db(), b, later, "en"));
  transcript(b, "real");
  ASSERT_TRUE(storage::insert_action_item(db(), b, {.text = "one"}));
  ASSERT_TRUE(storage::insert_action_item(db(), b, {.text = "two"}));

  auto page = storage::list_meeting_summaries(db(), 2, 0).value();
  EXPECT_EQ(titles(page), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(page[0].has_transcript);
  EXPECT_TRUE(page[0].has_recap);
  EXPECT_EQ(page[0].summary_preview, std::string(119, 'a') + "é");  // characters, not bytes
  EXPECT_EQ(page[0].action_item_count, 2u);
  auto rest = storage::list_meeting_summaries(db(), 2, 2).value();
  ASSERT_EQ(titles(rest), std::vector<std::string>{"A"});
  EXPECT_FALSE(rest[0].has_transcript);  // translations do not count
  EXPECT_EQ(rest[0].duration_secs, 12.5);
  EXPECT_EQ(rest[0].summary_preview, std::nullopt);
  EXPECT_TRUE(storage::list_meeting_summaries(db(), 10, 3)->empty());
}

TEST_F(ListsTest, UnreadableRowFailsTheWholeList) {
  make("ok", "2024-03-01T10:00:00Z");
  auto bad = make("bad", "2024-03-02T10:00:00Z");
  exec(fmt::format("UPDATE meetings SET duration_sec = 'long' WHERE id = {}", bad));
  auto r = storage::list_meeting_summaries(db(), 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Database error: ")) << r.error().message();
}

TEST_F(ListsTest, SearchMatchesTitlesAndTranscriptsAsLikePatterns) {
  auto weekly = make("weekly sync", "2024-03-01T10:00:00Z");
  auto transl = make("other", "2024-03-02T10:00:00Z");
  auto triple = make("triple", "2024-03-03T10:00:00Z");
  auto notes_only = make("plain", "2024-03-04T10:00:00Z");
  transcript(transl, "we discussed the budget", true);
  for (int i = 0; i < 3; ++i) transcript(triple, "budget again 5 times");
  ASSERT_TRUE(storage::set_meeting_notes(db(), notes_only, "budget in notes"));
  (void)weekly;
  EXPECT_EQ(titles(storage::search_meeting_summaries(db(), "WEEKLY", 10).value()),
            std::vector<std::string>{"weekly sync"});
  EXPECT_EQ(titles(storage::search_meeting_summaries(db(), "budget", 10).value()),
            (std::vector<std::string>{"plain", "triple", "other"}));
  EXPECT_EQ(titles(storage::search_meeting_summaries(db(), "5%s", 10).value()), std::vector<std::string>{"triple"});
  EXPECT_EQ(titles(storage::search_meeting_summaries(db(), "t_iple", 10).value()),
            std::vector<std::string>{"triple"});
  EXPECT_EQ(storage::search_meeting_summaries(db(), "", 10)->size(), 4u);
  EXPECT_EQ(storage::search_meeting_summaries(db(), "", 2)->size(), 2u);
}

// The search finds a meeting by its notes and its action items as well, and says where it
// matched with the words around the match; a title match needs no excerpt. The plain scan
// answers the same meetings, and a meeting that holds the word twice is answered once.
TEST_F(ListsTest, SearchFindsNotesAndActionItemsAndShowsWhereItMatched) {
  auto by_title = make("Invoice review", "2024-03-01T10:00:00Z");
  auto by_notes = make("standup", "2024-03-02T10:00:00Z");
  auto by_item = make("planning", "2024-03-03T10:00:00Z");
  auto by_transcript = make("retro", "2024-03-04T10:00:00Z");
  auto twice = make("sync", "2024-03-05T10:00:00Z");
  make("nothing", "2024-03-06T10:00:00Z");
  const std::string long_notes = "We went through the roadmap for the second half, the hiring plan and the offsite. "
                                 "Then Dana asked who sends the INVOICE to the client this month, and nobody knew "
                                 "the answer, so we wrote it down and moved on to the budget of the next quarter.";
  ASSERT_TRUE(storage::set_meeting_notes(db(), by_notes, long_notes));
  ASSERT_TRUE(storage::insert_action_item(db(), by_item, {.text = "Send the invoice to Acme"}));
  transcript(by_transcript, "and the invoice went out late");
  ASSERT_TRUE(storage::set_meeting_notes(db(), twice, "invoice"));
  ASSERT_TRUE(storage::insert_action_item(db(), twice, {.text = "invoice again"}));
  (void)by_title;

  auto found = storage::search_meeting_summaries(db(), "invoice", 10).value();
  EXPECT_EQ(titles(found), (std::vector<std::string>{"sync", "retro", "planning", "standup", "Invoice review"}));
  std::vector<std::pair<std::string, std::string>> where;
  for (const auto& m : found) where.emplace_back(m.match ? m.match->field : "-", m.match ? m.match->excerpt : "");
  EXPECT_EQ(where, (std::vector<std::pair<std::string, std::string>>{
                       {"notes", "invoice"},
                       {"transcript", "and the invoice went out late"},
                       {"actionItem", "Send the invoice to Acme"},
                       {"notes", "…offsite. Then Dana asked who sends the INVOICE to the client this month, and "
                                 "nobody knew the answer, so we wrote it down and…"},
                       {"-", ""},
                   }));
  for (const char* q : {"invoice", "INVOICE", "acme", "in_oice", "nobody%answer"}) expect_search_as_scan(q, 10);
  // The list's own answer carries no match.
  const auto listed = storage::list_meeting_summaries(db(), 10, 0).value();
  for (const auto& m : listed) EXPECT_FALSE(m.match) << m.title;
}

TEST_F(ListsTest, IndexedSearchAnswersExactlyAsTheScan) {
  const std::pair<const char*, const char*> meetings[] = {
      {"Weekly Sync", "we reviewed the Kubernetes rollout and the BUDGET"},
      {"Café planning", "Straße, naïve façade, ÜBER über, 100% done, a_b and a%b"},
      {"budget", "nothing of note"},
      {"Kubernetes day", "ok"},
      {"lower case", "kubernetes budget weekly sync"},
      {"Émile's review", "ÉMILE émile Emile"},
  };
  for (std::size_t i = 0; i < std::size(meetings); ++i) {
    auto id = make(meetings[i].first, fmt::format("2024-03-{:02}T10:00:00Z", 1 + i));
    transcript(id, meetings[i].second);
    if (i % 2 == 0) transcript(id, "second transcript with budget review");
  }
  // A changed and a deleted transcript must leave the index with the new state.
  exec("UPDATE transcripts SET content = 'replaced words only' WHERE content = 'ok'");
  exec("DELETE FROM transcripts WHERE content = 'nothing of note'");

  const char* queries[] = {"budget", "BUDGET", "bUdGeT", "kubernetes", "KUBERNETES ROLL", "weekly sync",
                           "review", "replaced", "nothing of", "straße", "STRASSE", "über", "ÜBER", "Über",
                           "émile", "ÉMILE", "Émile", "emile", "café", "CAFÉ", "100%", "1%0", "a_b", "a%b",
                           "_u_", "%%%", "___", "b", "B", "é", "ü", "bu", "Ca", "no such words", "",
                           "ok", "budget review", "e r"};
  for (const char* q : queries)
    for (uint32_t limit : {10u, 2u}) expect_search_as_scan(q, limit);
  // The table is not empty-handed: the cases above find something through the index.
  EXPECT_EQ(storage::search_meeting_summaries(db(), "budget", 10)->size(), 3u);
  EXPECT_TRUE(storage::search_meeting_summaries(db(), "replaced", 10)->size() == 1u);
  EXPECT_TRUE(storage::search_meeting_summaries(db(), "nothing of", 10)->empty());
}

// Notes and action items are found through their own indexes exactly as the plain scan
// finds them, after the edits that change an index's rows (a changed or deleted item, notes written, changed and cleared, a deleted meeting's cascade), with the match
// named; the indexes stay whole, and an older library gets them filled from what it holds.
TEST_F(ListsTest, IndexedSearchOfNotesAndActionItemsAnswersExactlyAsTheScan) {
  const char* items[] = {"Send the INVOICE to Acme", "Straße, naïve façade, ÜBER über", "100% done, a_b and a%b",
                         "Émile books the room", "ok", "follow up"};
  std::vector<int64_t> ids, item_ids;
  for (std::size_t i = 0; i < std::size(items); ++i) {
    ids.push_back(make(fmt::format("Meeting {}", i), fmt::format("2024-05-{:02}T10:00:00Z", 1 + i)));
    item_ids.push_back(storage::insert_action_item(db(), ids[i], {.text = items[i]}).value().id);
    if (i % 2 == 0) ASSERT_TRUE(storage::set_meeting_notes(db(), ids[i], fmt::format("notes {} of café", i)));
  }
  auto* gone = "Meeting 5";
  auto doomed = make(gone, "2024-05-20T10:00:00Z");
  ASSERT_TRUE(storage::insert_action_item(db(), doomed, {.text = "cascade word"}));
  ASSERT_TRUE(storage::set_meeting_notes(db(), doomed, "cascade notes"));
  // The edits.
  ASSERT_TRUE(storage::update_action_item_fields(db(), item_ids[4], std::string("renamed item"), std::nullopt,
                                                 std::nullopt));
  ASSERT_TRUE(storage::delete_action_item_by_id(db(), item_ids[5]));
  ASSERT_TRUE(storage::insert_action_item(db(), ids[5], {.text = "brand new task"}));
  ASSERT_TRUE(storage::set_meeting_notes(db(), ids[0], "rewritten notes"));
  ASSERT_TRUE(storage::set_meeting_notes(db(), ids[2], ""));
  exec(fmt::format("DELETE FROM meetings WHERE id = {}", doomed));

  const char* queries[] = {"invoice", "INVOICE", "acme", "straße", "STRASSE", "über", "ÜBER", "émile", "ÉMILE",
                           "café", "100%", "a_b", "a%b", "_u_", "ok", "renamed", "follow", "brand new", "rewritten",
                           "notes 2", "notes 4", "cascade", "o", "é", "up", "zq", "no such words", ""};
  for (const char* q : queries)
    for (uint32_t limit : {10u, 2u}) expect_search_as_scan(q, limit);
  auto where = [&](const char* q) {
    std::vector<std::string> out;
    const auto found = storage::search_meeting_summaries(db(), q, 10).value();
    for (const auto& m : found) out.push_back(m.title + ":" + (m.match ? m.match->field : "-"));
    return out;
  };
  EXPECT_EQ(where("invoice"), std::vector<std::string>{"Meeting 0:actionItem"});
  EXPECT_EQ(where("renamed"), std::vector<std::string>{"Meeting 4:actionItem"});
  EXPECT_EQ(where("notes 4"), std::vector<std::string>{"Meeting 4:notes"});
  EXPECT_EQ(where("ok"), std::vector<std::string>{"Meeting 3:actionItem"});  // "books"; the item "ok" was renamed
  EXPECT_EQ(where("follow"), std::vector<std::string>{});  // deleted
  EXPECT_EQ(where("notes 2"), std::vector<std::string>{});  // cleared
  EXPECT_EQ(where("cascade"), std::vector<std::string>{});
  for (const char* index : {"action_items_fts", "notes_fts"})
    exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", index));

  // An older library: its items and notes were written before the indexes existed.
  exec("DROP TABLE action_items_fts_terms; DROP TABLE action_items_fts; DROP TABLE notes_fts_terms; "
       "DROP TABLE notes_fts; DROP TRIGGER action_items_fts_insert; DROP TRIGGER action_items_fts_delete; "
       "DROP TRIGGER action_items_fts_update; DROP TRIGGER notes_fts_insert; DROP TRIGGER notes_fts_delete; "
       "DROP TRIGGER notes_fts_update_old; DROP TRIGGER notes_fts_update_new; "
       "DELETE FROM schema_version WHERE version = 25; " +
       fmt::format("INSERT INTO action_items (uuid, meeting_id, text) VALUES ('old-item', {}, 'written before the "
                   "index');",
                   ids[0]));
  db_.reset();
  EXPECT_EQ(where("before the index"), std::vector<std::string>{"Meeting 0:actionItem"});
  EXPECT_EQ(where("rewritten"), std::vector<std::string>{"Meeting 0:notes"});
  for (const char* q : queries) expect_search_as_scan(q, 10);
}

// The search that stops at its limit answers exactly what reading every meeting would, on a
// library with shared start times, meetings without or with several transcripts, and
// patterns found in every transcript, in some, only in titles, or nowhere, and patterns
// common in the newest meetings only or in the oldest only (the walk changes its way).
TEST_F(ListsTest, SearchStoppingAtItsLimitAnswersExactlyAsAFullRead) {
  struct Row {
    int64_t id;
    std::string started_at, title;
    std::vector<std::string> texts;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) {
    Row r;
    r.started_at = fmt::format("2024-04-{:02}T{:02}:00:00Z", 1 + i % 20, (i * 7) % 3);  // 60 times, shared
    r.title = i % 13 == 0 ? fmt::format("Roadmap {}", i) : fmt::format("Meeting {}", i);
    if (i % 5 != 0) {
      std::string text = "alpha words";
      if (i % 3 == 0) text += " bravo";
      if (i % 11 == 0) text += " Charlie Delta";
      if (i % 17 == 0) text += " the roadmap";
      // Common among the newest meetings and nowhere later in the walk, and the reverse.
      if (i % 20 >= 15) text += " kilo";
      if (i % 20 < 3) text += " lima";
      r.texts.push_back(text);
      if (i % 7 == 0) r.texts.push_back(i % 2 ? "second echo" : "alpha echo");
    }
    r.id = make(r.title, r.started_at);
    for (std::size_t k = 0; k < r.texts.size(); ++k) transcript(r.id, r.texts[k], k == 1);
    rows.push_back(std::move(r));
  }
  auto folded = [](std::string v) {
    for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v;
  };
  // What a full read answers: every match, newest first, the lower id first on a tie.
  auto expected = [&](const std::string& q, uint32_t limit) {
    std::vector<const Row*> hits;
    for (const auto& r : rows) {
      bool hit = folded(r.title).find(folded(q)) != std::string::npos;
      for (const auto& t : r.texts) hit = hit || folded(t).find(folded(q)) != std::string::npos;
      if (hit) hits.push_back(&r);
    }
    std::sort(hits.begin(), hits.end(), [](const Row* a, const Row* b) {
      return a->started_at != b->started_at ? a->started_at > b->started_at : a->id < b->id;
    });
    std::vector<int64_t> ids;
    for (std::size_t k = 0; k < hits.size() && k < limit; ++k) ids.push_back(hits[k]->id);
    return ids;
  };
  auto ids = [](const std::vector<records::MeetingSummary>& list) {
    std::vector<int64_t> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  // Short ones among them: "ta" and "lta" only ever end a text, "vo" ends or goes on.
  const char* queries[] = {"alpha", "ALPHA words", "bravo", "charlie delta", "roadmap", "Meeting 1", "echo",
                           "second", "al", "a", "zz", "no such word", "ta", "TA", "lta", "vo", "o",
                           "cho", "ch", "kilo", "lima", "li"};
  for (const char* q : queries) {
    for (uint32_t limit : {1u, 7u, 50u, 500u}) {
      auto indexed = storage::search_meeting_summaries(db(), q, limit);
      auto scanned = storage::detail::search_meeting_summaries_by_scan(db(), q, limit);
      ASSERT_TRUE(indexed && scanned) << q;
      EXPECT_EQ(ids(*indexed), expected(q, limit)) << "query " << q << " limit " << limit;
      EXPECT_EQ(ids(*scanned), expected(q, limit)) << "plain search, query " << q << " limit " << limit;
    }
  }
  // Patterns with wildcards, against the plain search.
  for (const char* q : {"a_p", "e%o", "ch_r%ta", "%", "_", "t_", "del%", "z%z"})
    for (uint32_t limit : {1u, 7u, 50u}) expect_search_as_scan(q, limit);
  EXPECT_EQ(expected("alpha", 500).size(), 120u);  // every transcript
  EXPECT_EQ(expected("ta", 500).size(), 11u);      // a few text ends
}

// Long transcripts (a common word is found in their opening pages, without reading them
// whole) answer exactly as the plain search: words early, late, across any cut a few
// kilobytes in, a two-byte character there (under "_", and never taken for the replacement
// character U+FFFD that its first half alone reads as), case folding, and a NUL byte that
// ends what LIKE reads of a text.
TEST_F(ListsTest, SearchOverLongTranscriptsAnswersExactlyAsTheScan) {
  constexpr std::size_t cut = storage::detail::kSearchOpeningBytes;
  auto put = [](std::string& text, std::size_t at, std::string_view word) { text.replace(at, word.size(), word); };
  // Newest first: meeting i starts before meeting i - 1, so the first ones read hold the
  // cases at the cut (the walk reads openings only while they pay).
  for (int i = 0; i < 60; ++i) {
    std::string text;
    while (text.size() < 3 * cut) text += "lorem ipsum dolor ";
    text.resize(3 * cut);
    put(text, 20, i % 3 == 0 ? "alpha" : "omega");
    // Across the cut and every byte near it: a word, and a two-byte character ("qéq").
    if (i % 2 == 0) put(text, cut - 8 + i % 10, "straddle");
    else put(text, cut - 2 - i % 3, "yx\xC3\xA9x");
    put(text, cut - 40 - i % 6, "q\xC3\xA9q");
    if (i % 2 == 0) put(text, 3 * cut - 10, "tail");
    if (i % 7 == 6) text[200] = '\0';  // LIKE reads no further
    const auto id = make(fmt::format("Meeting {}", i), fmt::format("2024-05-01T10:{:02}:00Z", 59 - i));
    transcript(id, std::move(text));
  }
  const char* queries[] = {"alpha", "omega", "lorem", "LOREM IPSUM", "straddle", "STRADDLE", "addle",
                           "q\xC3\xA9q", "q_q", "yx_x", "yx__x", "yx_", "yx\xEF\xBF\xBD", "x\xC3", "tail",
                           "m i", "%", "_", "zz", "no such word", "lo", "ta"};
  for (const char* q : queries)
    for (uint32_t limit : {1u, 7u, 50u}) expect_search_as_scan(q, limit);
  // Not empty-handed: the NUL hides the later words of every seventh transcript.
  EXPECT_EQ(storage::detail::search_meeting_summaries_by_scan(db(), "straddle", 100)->size(), 26u);
  EXPECT_EQ(storage::detail::search_meeting_summaries_by_scan(db(), "yx_x", 100)->size(), 26u);
}

TEST_F(ListsTest, MeetingDatesAreLocalCalendarDays) {
  make("a", "2024-03-02T22:30:00Z");
  make("b", "2024-03-02T08:00:00Z");
  make("c", "2024-03-31T23:30:00-02:00");  // 1 April 01:30 UTC
  make("d", "not a time");
  {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(storage::list_meeting_dates(db(), "2024-03-01", "2024-03-31").value(),
              std::vector<std::string>{"2024-03-02"});
    EXPECT_TRUE(storage::list_meeting_dates(db(), "2024-03-31", "2024-03-01")->empty());
  }
  {
    ScopedTimeZone tokyo("Asia/Tokyo");  // UTC+9: 22:30 UTC is the next morning
    EXPECT_EQ(storage::list_meeting_dates(db(), "2024-03-01", "2024-04-30").value(),
              (std::vector<std::string>{"2024-03-02", "2024-03-03", "2024-04-01"}));
  }
}

TEST_F(ListsTest, DetailPicksTheBestTranscriptAndTheFirstRecap) {
  auto id = make("Detail", "2024-03-02T10:00:00Z");
  transcript(id, "plain");
  transcript(id, "polished", false, true);
  auto best = transcript(id, "repaired+polished", false, true, true);
  transcript(id, "repaired only", false, false, true);
  auto fr = transcript(id, "Übersetzung", true);
  GeneratedRecap first;
  first.summary = "first";
  first.key_points = {"k"};
  ASSERT_TRUE(storage::insert_recap(db(), id, first, "en"));
  GeneratedRecap second;
  second.summary = "second";
  ASSERT_TRUE(storage::insert_recap(db(), id, second, "en"));
  ASSERT_TRUE(storage::insert_action_item(db(), id, {.text = "todo", .owner = "Ana"}));
  ASSERT_TRUE(storage::set_meeting_quality(db(), id, 0.8, "high", "en"));

  auto d = storage::get_meeting_detail(db(), id).value();
  ASSERT_TRUE(d.transcript.has_value());
  EXPECT_EQ(d.transcript->id, best);
  ASSERT_EQ(d.translations.size(), 1u);
  EXPECT_EQ(d.translations[0].id, fr);
  ASSERT_TRUE(d.recap.has_value());
  EXPECT_EQ(d.recap->summary, "first");
  EXPECT_EQ(d.recap->key_points, std::vector<std::string>{"k"});
  ASSERT_EQ(d.action_items.size(), 1u);
  EXPECT_EQ(d.action_items[0].meeting_title, std::nullopt);
  EXPECT_EQ(d.quality_tier, "high");
  EXPECT_EQ(d.ended_at, "");
  EXPECT_EQ(d.audio_path, "");

  // Equal flags: the higher id wins; only translations: no transcript.
  auto eq = make("Equal", "2024-03-02T11:00:00Z");
  transcript(eq, "first");
  auto later = transcript(eq, "second");
  EXPECT_EQ(storage::get_meeting_detail(db(), eq)->transcript->id, later);
  auto only = make("Only translations", "2024-03-02T12:00:00Z");
  transcript(only, "t1", true);
  transcript(only, "t2", true);
  auto od = storage::get_meeting_detail(db(), only).value();
  EXPECT_FALSE(od.transcript.has_value());
  EXPECT_EQ(od.translations.size(), 2u);
}

TEST_F(ListsTest, DetailToleratesBrokenListColumns) {
  auto id = make("Broken", "2024-03-02T10:00:00Z");
  exec(fmt::format("INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source) "
                   "VALUES ('t', {0}, 'en', 'c', 'not json', 'whisper-local');"
                   "INSERT INTO recaps (uuid, meeting_id, language, key_points_json, open_questions_json, source) "
                   "VALUES ('r', {0}, 'en', NULL, 42, 'rule-based');",
                   id));
  auto d = storage::get_meeting_detail(db(), id);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_TRUE(d->transcript->segments.empty());
  EXPECT_TRUE(d->recap->key_points.empty());
  EXPECT_TRUE(d->recap->open_questions.empty());
  auto missing = storage::get_meeting_detail(db(), 777);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Meeting not found: 777");
}

TEST_F(ListsTest, SegmentsRoundTrip) {
  auto id = make("Segments", "2024-03-02T10:00:00Z");
  NewTranscript t{.language = "en", .content = "hi there", .source = "whisper-local"};
  t.segments = {{0.0, 1.5, "hi", "You", std::nullopt}, {1.5, 3.0, "there", "Remote", 7}};
  ASSERT_TRUE(storage::insert_transcript(db(), id, t));
  EXPECT_EQ(storage::get_meeting_detail(db(), id)->transcript->segments, t.segments);
}

}  // namespace
}  // namespace tw::test
