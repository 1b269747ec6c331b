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

}  // namespace tw::storage
