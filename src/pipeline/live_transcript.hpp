// The transcript of a recording made while it is recorded: each chunk of the chunk plan is
// transcribed once the recording has passed its end, one at a time, in the background,
// with exactly the model, language and prompt that the processing after the stop would
// give it. The transcripts wait beside the recording (common/live_results.hpp) under a key
// of the chunk's own samples and those settings; the processing after the stop takes the
// ones whose key matches its own run and makes the rest, so the result is the same as if
// nothing had been made before.
#pragma once

#include "pipeline/steps.hpp"
#include "records/settings.hpp"
#include "storage/database.hpp"
#include "summary/local_llm.hpp"
#include "transcription/chunks.hpp"
#include "transcription/models.hpp"
#include "transcription/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tw::core {
class Application;
}

namespace tw::pipeline {

using transcription::TranscriptionResult;

// The first line of a chunk transcript's key (live_results' kind of it).
inline constexpr std::string_view kChunkResultKind = "chunk";

// The key of one recogniser run on `chunk_file` (chunk `chunk` of a recording): the file's
// bytes, the chunk's place, the model and recogniser files, and the language and prompt as
// the recogniser is given them. Nothing when a file cannot be read.
std::optional<std::string> chunk_run_key(const transcription::WhisperEngine& engine,
                                         const std::filesystem::path& chunk_file,
                                         const transcription::AudioChunk& chunk, records::WhisperModel model,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& prompt);

// The transcript of exactly that run when one was made during the recording `recording`.
std::optional<TranscriptionResult> kept_chunk_transcript(transcription::WhisperEngine& engine,
                                                         const std::filesystem::path& recording,
                                                         const std::filesystem::path& chunk_file,
                                                         const transcription::AudioChunk& chunk,
                                                         records::WhisperModel model,
                                                         const std::optional<std::string>& language,
                                                         const std::optional<std::string>& prompt);

// The recogniser's threads for work beside a recording: at most half of the usable
// processors, and no more than are idle now (by the load average), at least one.
unsigned background_recogniser_threads();

// One recording's chunks, transcribed in order as it grows.
class LiveTranscript {
 public:
  enum class Step {
    Waiting,      // nothing to do yet (the next chunk's end is not recorded) or nothing to do at all
    Transcribed,  // one more chunk is done
    Failed,       // the next chunk could not be made now; it is made after the stop
  };

  explicit LiveTranscript(std::filesystem::path recording);
  LiveTranscript(const LiveTranscript&) = delete;
  LiveTranscript& operator=(const LiveTranscript&) = delete;

  // Transcribes the next chunk whose end the recording has passed, when the settings name
  // the local recogniser and its model is on disk. Settings that changed since the chunks
  // before were made begin the chunks again from the first.
  Step advance(const transcription::WhisperEngine& engine, const records::AppSettings& settings, unsigned threads);

  const std::filesystem::path& recording() const { return recording_; }
  // The transcripts of chunks 0 … n−1 made so far with the current settings.
  const std::vector<TranscriptionResult>& chunks() const { return done_; }
  // Changes whenever the chunks made so far change.
  uint64_t version() const { return version_; }
  // Where the transcript kept for the stop reaches without a gap, in seconds of the recording.
  double transcribed_to_secs() const;

 private:
  std::filesystem::path recording_;
  std::string settings_key_;
  std::vector<TranscriptionResult> done_;  // chunks 0 … n−1
  uint64_t kept_to_ = 0;                   // chunks 0 … kept_to_−1 are kept for the stop
  unsigned failures_ = 0;                  // of the next chunk, in a row
  bool given_up_ = false;
  uint64_t version_ = 0;
};

// The transcript of the chunks made so far as the processing after the stop would give it
// to the recap: merged, its speakers assigned, turns merged, cleaned and corrected. Nothing
// when the recap after the stop would not be the local model's, when a step needs the
// whole recording (diarisation, which finds its speakers in all of it) or when the
// transcript so far would not pass the quality gate.
std::optional<StoredForm> transcript_so_far(const std::vector<TranscriptionResult>& chunks,
                                            const std::filesystem::path& recording,
                                            const std::filesystem::path& data_dir, storage::Database& db,
                                            const records::AppSettings& settings);

// The recap of the running recording made part by part: each part of the transcript so far
// but the last is recapped by the local model in the background and its answer kept beside
// the recording (common/live_results.hpp) under the key of exactly that run
// (summary::llama_run_key); the recap after the stop takes the answers whose key its own
// runs have (kept_part_answers) and runs only the rest and the join.
class LiveRecap {
 public:
  explicit LiveRecap(std::filesystem::path recording);
  LiveRecap(const LiveRecap&) = delete;
  LiveRecap& operator=(const LiveRecap&) = delete;

  // Builds the transcript so far again when the chunks or the settings it follows changed.
  void refresh(const LiveTranscript& live, const std::filesystem::path& data_dir, storage::Database& db,
               const records::AppSettings& settings);
  // Recaps the next part not yet kept (one run at most).
  summary::AheadStep advance(const std::filesystem::path& data_dir, const records::AppSettings& settings,
                             const summary::LocalRecapOptions& options, unsigned threads);

 private:
  std::filesystem::path recording_;
  std::string built_for_;
  std::optional<StoredForm> so_far_;
  bool settled_ = false;  // every part of so_far_ but the last is kept or given up
  std::set<std::string> kept_;
  std::map<std::string, unsigned> failures_;  // by run key
};

// The answers of part runs kept for `recording`, for the recap after its stop.
summary::KeptAnswer kept_part_answers(const std::filesystem::path& recording);
// Starts, once for the application's state, the background work that transcribes the
// running recording (the user's, or an automatic one once its warm-up is confirmed) as it
// grows, and tells the page how far it reaches ("live-transcript" {"transcribedToSecs"}).
// It ends with the state and at the quit, keeping nothing then.
void start_live_transcription(core::Application& app);

// How far the transcript of the running recording `recording` reaches (seconds of it), once
// a part of it is transcribed.
std::optional<double> live_transcribed_to(const std::filesystem::path& recording);

}  // namespace tw::pipeline
