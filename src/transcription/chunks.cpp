// Chunk planning, chunk file writing and merging of chunk transcripts.
#include "transcription/chunks.hpp"

#include <algorithm>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "wav/wav.hpp"

namespace tw::transcription {
namespace {

constexpr const char* kChunksTarget = "tallywick_lib::transcription::chunking";
using records::TranscriptionError;

void shift_timed(TimedSegment& ts, double offset) {
  ts.start_secs += offset;
  ts.end_secs += offset;
  for (auto& tok : ts.tokens) {
    tok.start_secs += offset;
    tok.end_secs += offset;
  }
}

// Equal once white space is trimmed from both ends and ASCII letters compared without
// regard to case.
bool same_text(std::string_view a, std::string_view b) {
  a = text::trim_unchecked(a);
  b = text::trim_unchecked(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<AudioChunk> chunk_plan_for(uint64_t n) {
  std::vector<AudioChunk> chunks;
  uint64_t start = 0;
  for (uint64_t index = 0;; ++index) {
    uint64_t end = std::min(n, start + kChunkSamples);
    chunks.push_back(AudioChunk{start, end, static_cast<double>(start) / wav::kSampleRate,
                                static_cast<double>(end - start) / wav::kSampleRate, index, 0});
    if (end == n) break;
    start += kChunkStepSamples;
  }
  for (auto& c : chunks) c.total = chunks.size();
  return chunks;
}

std::expected<std::optional<std::vector<AudioChunk>>, TranscriptionError> plan_audio_chunks(
    const std::filesystem::path& wav_path) {
  if (!path_exists(wav_path)) {
    return std::unexpected(TranscriptionError::audio_file_not_found(wav_path.string()));
  }
  auto reader = wav::Reader::open(wav_path);
  if (!reader) return std::unexpected(TranscriptionError::failed("Failed to open WAV: " + reader.error()));
  if (reader->spec().sample_rate != wav::kSampleRate) {
    return std::unexpected(TranscriptionError::failed(
        fmt::format("Expected 16kHz sample rate, got {}Hz", reader->spec().sample_rate)));
  }
  if (reader->spec().channels != 1) {
    return std::unexpected(TranscriptionError::failed(
        fmt::format("Expected mono audio, got {} channels", reader->spec().channels)));
  }
  const uint64_t n = reader->len();
  const double duration = static_cast<double>(n) / wav::kSampleRate;
  if (n < kChunkMinSamples) return std::optional<std::vector<AudioChunk>>{};
  auto chunks = chunk_plan_for(n);
  tw::log::info(kChunksTarget, "Planned audio chunks",
                {{"total_duration_secs", duration},
                 {"chunks", chunks.size()},
                 {"chunk_duration", static_cast<double>(kChunkSamples) / wav::kSampleRate},
                 {"overlap", static_cast<double>(kChunkOverlapSamples) / wav::kSampleRate}});
  return std::optional<std::vector<AudioChunk>>(std::move(chunks));
}

uint64_t chunk_file_bytes(const std::vector<AudioChunk>& chunks) {
  uint64_t bytes = 0;
  for (const auto& c : chunks) bytes += wav::kHeaderBytes + (c.end_sample - c.start_sample) * wav::kBytesPerSample;
  return bytes;
}

std::expected<void, TranscriptionError> room_for_chunk_files(const std::filesystem::path& folder, uint64_t bytes) {
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec || bytes <= space.available) return {};
  return std::unexpected(TranscriptionError::failed(fmt::format(
      "Not enough free space for the chunk files: they need {:.1f} MB, the temporary folder {} has {:.1f} MB free",
      static_cast<double>(bytes) / 1e6, folder.parent_path().string(), static_cast<double>(space.available) / 1e6)));
}

std::expected<std::filesystem::path, TranscriptionError> write_chunk_wav_counted(
    const std::filesystem::path& wav_path, const AudioChunk& chunk,
    const std::filesystem::path& folder, uint64_t* bytes_read) {
  auto reader = wav::Reader::open(wav_path);
  if (!reader) return std::unexpected(TranscriptionError::failed("Failed to open WAV: " + reader.error()));
  // Seeking to the first sample gives the same samples as reading from the start and
  // skipping, at the cost of the chunk alone.
  if (auto ok = reader->seek(chunk.start_sample); !ok) {
    return std::unexpected(TranscriptionError::failed("Sample read: " + ok.error()));
  }
  uint64_t want = chunk.end_sample > chunk.start_sample ? chunk.end_sample - chunk.start_sample : 0;
  want = std::min<uint64_t>(want, reader->len());

  if (auto room = room_for_chunk_files(folder, wav::kHeaderBytes + want * wav::kBytesPerSample); !room)
    return std::unexpected(std::move(room.error()));
  auto out_path = folder / fmt::format("chunk_{}.wav", chunk.index);
  auto writer = wav::Writer::create(out_path, wav::kBulkFile);
  if (!writer) {
    return std::unexpected(TranscriptionError::failed("Failed to create chunk WAV: " + writer.error()));
  }
  // Copied block by block through one small buffer: a five-minute chunk held whole would be
  // 19 MB of fresh memory per chunk, and faulting it in cost more than the copy itself.
  std::vector<float> block(static_cast<size_t>(std::min<uint64_t>(want, 64 * 1024)));
  uint64_t done = 0;
  while (done < want) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(want - done, block.size()));
    auto got = reader->read(std::span<float>(block).first(n));
    if (!got) return std::unexpected(TranscriptionError::failed("Sample read: " + got.error()));
    if (*got == 0) break;
    if (auto ok = writer->write_samples(std::span<const float>(block).first(*got)); !ok) {
      return std::unexpected(TranscriptionError::failed("Failed to write chunk sample: " + ok.error()));
    }
    done += *got;
  }
  if (bytes_read) *bytes_read = reader->bytes_read();
  if (auto ok = writer->finalize(); !ok) {
    return std::unexpected(TranscriptionError::failed("Failed to finalize chunk WAV: " + ok.error()));
  }
  return out_path;
}

std::expected<std::filesystem::path, TranscriptionError> write_chunk_wav(
    const std::filesystem::path& wav_path, const AudioChunk& chunk,
    const std::filesystem::path& folder) {
  return write_chunk_wav_counted(wav_path, chunk, folder, nullptr);
}

TranscriptionResult merge_chunk_results(std::vector<std::pair<double, TranscriptionResult>> chunks) {
  TranscriptionResult out;
  if (chunks.empty()) {
    out.language = "en";
    return out;
  }
  if (chunks.size() == 1) {
    auto [offset, r] = std::move(chunks.front());
    for (auto& s : r.segments) {
      s.start_secs += offset;
      s.end_secs += offset;
    }
    for (auto& ts : r.timed_segments) shift_timed(ts, offset);
    return std::move(r);
  }
  out.language = chunks.front().second.language;
  double latest_end = 0.0;
  for (auto& [offset, r] : chunks) {
    for (size_t i = 0; i < r.segments.size(); ++i) {
      auto& seg = r.segments[i];
      double start = offset + seg.start_secs;
      double end = offset + seg.end_secs;
      if (start < latest_end - 0.5) continue;
      if (!out.segments.empty() && start <= out.segments.back().end_secs + 0.01 &&
          same_text(seg.text, out.segments.back().text)) {
        continue;
      }
      auto kept = std::move(seg);
      kept.start_secs = start;
      kept.end_secs = end;
      if (i < r.timed_segments.size()) {
        auto ts = std::move(r.timed_segments[i]);
        shift_timed(ts, offset);
        out.timed_segments.push_back(std::move(ts));
      } else {
        out.timed_segments.push_back(TimedSegment{{}, start, end});
      }
      out.segments.push_back(std::move(kept));
      latest_end = std::max(latest_end, end);
    }
  }
  std::string text;
  for (const auto& s : out.segments) {
    if (!text.empty()) text += ' ';
    text += s.text;
  }
  out.text = std::string(text::trim_unchecked(text));
  return out;
}

}  // namespace tw::transcription
