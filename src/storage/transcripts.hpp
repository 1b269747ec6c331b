// Writing and removing a meeting's transcripts and recaps.
#pragma once

#include "records/library.hpp"
#include "records/recap.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tw::storage {

struct NewTranscript {
  std::string language;
  std::string content;
  std::vector<records::TranscriptSegment> segments;
  std::string source;
  bool is_translation = false;
  bool is_polished = false;
  bool is_diarization_repaired = false;
};

StorageResult<int64_t> insert_transcript(Database& db, int64_t meeting_id, const NewTranscript& transcript);
StorageResult<int64_t> insert_recap(Database& db, int64_t meeting_id, const records::GeneratedRecap& recap,
                                    std::string_view language);
StorageResult<uint64_t> delete_transcripts_for_meeting(Database& db, int64_t meeting_id);
StorageResult<uint64_t> delete_recaps_for_meeting(Database& db, int64_t meeting_id);

// What replace_meeting_transcript did: the new row and the rows it removed.
struct TranscriptReplacement {
  int64_t transcript_id = 0;
  uint64_t deleted_transcripts = 0;
  uint64_t deleted_recaps = 0;
};

// One transaction: removes every transcript of the meeting (translations included) and
// every recap (they describe the old transcript), then stores the new transcript. On any
// failure nothing changes, so the earlier transcript and recap stay readable.
StorageResult<TranscriptReplacement> replace_meeting_transcript(Database& db, int64_t meeting_id,
                                                                const NewTranscript& transcript);

// One transaction: removes the meeting's recaps and stores the new one; on failure the
// earlier recap stays. Answers the new row id.
StorageResult<int64_t> replace_meeting_recap(Database& db, int64_t meeting_id, const records::GeneratedRecap& recap,
                                             std::string_view language);

// Whether the store refused a write for a reason that passes: another connection holds it
// (busy, locked), the disk is full or its I/O failed.
bool refused_for_now(const StorageError& error);

// replace_meeting_recap tried again while the store refuses it for a passing reason, with the
// tries and pauses of the handle's status retry (a recap another program's lock keeps out for
// half a minute still goes in), each refusal a WARN with its text. Answers the last error once
// the tries are spent, or at once for any other error and when the program quits.
StorageResult<int64_t> replace_meeting_recap_retrying(Database& db, int64_t meeting_id,
                                                      const records::GeneratedRecap& recap, std::string_view language);

}  // namespace tw::storage
