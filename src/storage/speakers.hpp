// Named speakers with optional voiceprints, and the per-meeting tags that map transcript
// speaker labels to them.
#pragma once

#include "records/library.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::storage {

struct SpeakerTag {
  std::string label;
  int64_t speaker_id = 0;
  std::string speaker_name;
  bool operator==(const SpeakerTag&) const = default;
};

struct EnrolledVoiceprint {
  int64_t speaker_id = 0;
  std::string name;
  // Consecutive little-endian 32-bit floats, passed through unchanged.
  std::vector<uint8_t> embedding;
  bool operator==(const EnrolledVoiceprint&) const = default;
};

StorageResult<void> upsert_speaker_tag(Database& db, int64_t meeting_id, std::string_view speaker_label,
                                       int64_t speaker_id);
// Ordered by name, byte-wise.
StorageResult<std::vector<records::Speaker>> load_speakers(Database& db);
StorageResult<records::Speaker> insert_speaker(Database& db, std::string_view name);
StorageResult<void> delete_speaker_by_id(Database& db, int64_t id);
StorageResult<void> set_speaker_name(Database& db, int64_t id, std::string_view name);
StorageResult<std::optional<std::vector<uint8_t>>> get_voice_embedding(Database& db, int64_t id);
// Fails with NotFound "Speaker with id {} not found" when no row has the id.
StorageResult<void> set_voice_embedding(Database& db, int64_t id, std::span<const uint8_t> embedding);
StorageResult<void> clear_voice_embedding(Database& db, int64_t id);
StorageResult<std::vector<SpeakerTag>> list_meeting_speaker_tags(Database& db, int64_t meeting_id);
StorageResult<std::vector<EnrolledVoiceprint>> list_enrolled_voiceprints(Database& db);
StorageResult<int64_t> find_or_create_speaker(Database& db, std::string_view name);

}  // namespace tw::storage
