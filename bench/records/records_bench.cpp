// Writing and reading a meeting with 10,000 segments through the records' JSON layer,
// against a plain nlohmann-json dump and parse of the same document; and the check that
// passes a stored segment list into an answer unread.
#include "records/json.hpp"
#include "records/library.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace tw::records;

MeetingDetail big_meeting() {
  MeetingDetail d;
  d.id = 42;
  d.uuid = "0f8e2a4c-1d3b-4c5e-8f6a-7b9c0d1e2f3a";
  d.title = "Quarterly planning";
  d.started_at = "2025-03-01T09:15:00Z";
  d.ended_at = "2025-03-01T12:15:00Z";
  d.duration_secs = 10800.0;
  d.audio_path = "/data/audio/meeting_42.wav";
  Transcript t;
  t.id = 1;
  t.uuid = "t-1";
  t.language = "en";
  t.source = "whisper-local";
  for (int i = 0; i < 10000; ++i) {
    TranscriptSegment s;
    s.start_secs = i * 1.08;
    s.end_secs = i * 1.08 + 1.03;
    s.text = fmt::format("This is segment number {} of the meeting, with \"quotes\" and caf\xC3\xA9.", i);
    s.speaker_label = i % 2 ? "You" : "Remote";
    if (i % 3 == 0) s.speaker_id = i % 7;
    t.content += s.text;
    t.content += ' ';
    t.segments.push_back(std::move(s));
  }
  d.transcript = std::move(t);
  d.status = "completed";
  d.quality_score = 0.87;
  return d;
}

const MeetingDetail& meeting() {
  static const MeetingDetail d = big_meeting();
  return d;
}

const std::string& compact_text() {
  static const std::string s = to_json_string(meeting());
  return s;
}

const std::string& segments_text() {
  static const std::string s = serialize_transcript_segments(meeting().transcript->segments);
  return s;
}

nlohmann::ordered_json to_nlohmann(const MeetingDetail& d) {
  return nlohmann::ordered_json::parse(to_json_string(d));
}

void BM_RecordsWriteCompact(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = to_json_string(meeting());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact_text().size()));
}

void BM_RecordsWritePretty(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = serialize_meeting_detail_pretty(meeting());
    benchmark::DoNotOptimize(s);
  }
}

void BM_NlohmannDumpCompact(benchmark::State& state) {
  const auto doc = to_nlohmann(meeting());
  for (auto _ : state) {
    std::string s = doc.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact_text().size()));
}

void BM_NlohmannDumpPretty(benchmark::State& state) {
  const auto doc = to_nlohmann(meeting());
  for (auto _ : state) {
    std::string s = doc.dump(2);
    benchmark::DoNotOptimize(s);
  }
}

void BM_RecordsReadSegments(benchmark::State& state) {
  for (auto _ : state) {
    auto segs = read_transcript_segments(segments_text());
    benchmark::DoNotOptimize(segs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments_text().size()));
}

// The check that lets a stored list this writer wrote go into an answer as it is.
void BM_RecordsCheckWrittenSegments(benchmark::State& state) {
  for (auto _ : state) {
    bool written = is_written_segment_list(segments_text());
    if (!written) state.SkipWithError("not taken for a written list");
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments_text().size()));
}

void BM_NlohmannParseSegmentsToRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(segments_text());
    std::vector<TranscriptSegment> segs;
    segs.reserve(v.size());
    for (const auto& e : v) {
      TranscriptSegment s;
      s.start_secs = e["startSecs"].get<double>();
      s.end_secs = e["endSecs"].get<double>();
      s.text = e["text"].get<std::string>();
      s.speaker_label = e["speakerLabel"].get<std::string>();
      if (!e["speakerId"].is_null()) s.speaker_id = e["speakerId"].get<int64_t>();
      segs.push_back(std::move(s));
    }
    benchmark::DoNotOptimize(segs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segments_text().size()));
}

void BM_RecordsParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto v = parse_json(compact_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact_text().size()));
}

void BM_NlohmannParseDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(compact_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact_text().size()));
}

}  // namespace

BENCHMARK(BM_RecordsWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsWritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsCheckWrittenSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseSegmentsToRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDocument)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
