// Pull and apply 10,000 remote changes (meetings with tags, action items, daily notes)
// from the loopback service, and the longest time one change keeps the store busy; and a
// pull of 300 daily notes with an empty queue and with 100 queued 200 KB meeting upserts.
#include "fakes/service/fake_service.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/action_items.hpp"
#include "storage/meetings.hpp"
#include "storage/sync_repo.hpp"
#include "storage/sync_tokens.hpp"
#include "sync/pull.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>

namespace {

using nlohmann::json;

void BM_PullTenThousandChanges(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tallywick-bench-pull-" + std::to_string(getpid()));
  fs::remove_all(dir);
  tw::platform::secrets::ScopedKeyFile key(dir / "secret.key");
  auto db = *tw::storage::open_database(dir / "data");

  tw::test::FakeService service;
  setenv("OSTREVIN_API_BASE", service.api_base().c_str(), 1);
  service.add_account("b@example.com", "pw");
  auto [access, refresh] = service.issue_tokens("b@example.com");
  (void)tw::storage::set_sync_tokens(*db, access, refresh);

  // 2,500 local meetings with one action item each; the reply changes each meeting (with two
  // tags), its action item, and 5,000 daily notes: 10,000 changes.
  json meetings = json::array(), items = json::array(), notes = json::array();
  for (int i = 0; i < 2500; ++i) {
    auto id = *tw::storage::create_meeting(*db, "m" + std::to_string(i), "2026-01-01T00:00:00Z");
    auto item = *tw::storage::insert_action_item(*db, id, tw::storage::NewActionItem{"t", std::nullopt, std::nullopt});
    auto uuid = tw::storage::get_meeting_detail(*db, id)->uuid;
    meetings.push_back({{"uuid", uuid},
                        {"title", "remote " + std::to_string(i)},
                        {"updatedAt", "2999-01-01T00:00:00Z"},
                        {"speakerTags", {{{"label", "speaker_0"}, {"name", "S" + std::to_string(i % 50)}},
                                         {{"label", "speaker_1"}, {"name", "T" + std::to_string(i % 50)}}}}});
    items.push_back({{"uuid", item.uuid}, {"status", "done"}});
  }
  for (int i = 0; i < 5000; ++i) notes.push_back({{"date", "2026-" + std::to_string(i)}, {"content", "note"}});
  service.set_changes({{"meetings", meetings}, {"actionItems", items}, {"dailyNotes", notes}, {"serverTime", "S"}});

  for (auto _ : state) {
    auto client = *tw::sync::new_sync_client();
    auto r = tw::sync::pull_cloud_changes(*db, client, access);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }

  // The store's lock is never held from one change to the next, so the longest single
  // change bounds the longest hold. Time each change of the same reply on its own.
  double longest_ms = 0;
  auto time_change = [&](auto apply, const json& change) {
    auto t0 = std::chrono::steady_clock::now();
    apply(*db, change);
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (const auto& c : items) time_change(tw::sync::apply_cloud_action_item_change, c);
  for (const auto& c : meetings) time_change(tw::sync::apply_cloud_meeting_change, c);
  using ApplyOne = bool (*)(tw::storage::Database&, const json&);
  for (const auto& c : notes) time_change(static_cast<ApplyOne>(tw::sync::apply_cloud_daily_note_change), c);
  state.counters["changes"] = 10000;
  state.counters["longest_change_ms"] = longest_ms;
  fs::remove_all(dir);
}
BENCHMARK(BM_PullTenThousandChanges)->Unit(benchmark::kMillisecond)->Iterations(1);

// 300 pulled daily notes while `state.range(0)` large meeting upserts wait in the queue: each
// note asks whether its date has a local change pending, which must not cost a read of
// the queued payloads per note.
void BM_PullDailyNotesWithQueuedUpserts(benchmark::State& state) {
  namespace fs = std::filesystem;
  const int queued = static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("tallywick-bench-pullq-" + std::to_string(getpid()) + "-" + std::to_string(queued));
  fs::remove_all(dir);
  tw::platform::secrets::ScopedKeyFile key(dir / "secret.key");
  auto db = *tw::storage::open_database(dir / "data");

  tw::test::FakeService service;
  setenv("OSTREVIN_API_BASE", service.api_base().c_str(), 1);
  service.add_account("q@example.com", "pw");
  auto [access, refresh] = service.issue_tokens("q@example.com");
  (void)tw::storage::set_sync_tokens(*db, access, refresh);

  const std::string big_payload = json{{"transcriptContent", std::string(200 * 1024, 'x')}}.dump();
  for (int i = 0; i < queued; ++i)
    (void)tw::storage::enqueue_sync_entry(*db, "meeting", "m-" + std::to_string(i), "upsert", big_payload);
  json notes = json::array();
  for (int i = 0; i < 300; ++i) notes.push_back({{"date", "2026-note-" + std::to_string(i)}, {"content", "note"}});
  service.set_changes({{"dailyNotes", notes}, {"serverTime", "S"}});

  for (auto _ : state) {
    auto client = *tw::sync::new_sync_client();
    auto r = tw::sync::pull_cloud_changes(*db, client, access);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["queued_upserts"] = queued;
  state.counters["notes"] = 300;
  fs::remove_all(dir);
}
BENCHMARK(BM_PullDailyNotesWithQueuedUpserts)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
