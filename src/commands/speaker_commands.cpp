// The speaker commands: the named speakers, their voiceprints (enrolled from a meeting's
// recording through the speaker-embedding library) and the per-meeting speaker tags.
#include "commands/commands.hpp"

#include "audio/voiceprint.hpp"
#include "commands/detail/handler.hpp"
#include "common/fs.hpp"
#include "common/quit.hpp"
#include "core/blocking.hpp"
#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "records/library.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/sync_repo.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;
using detail::kCommandsTarget;
using detail::null_reply;
using detail::storage_failure;

// ---- Speakers ---------------------------------------------------------------------------

core::CommandReply list_speakers(core::CommandContext& ctx) {
  log::Span span("list_speakers");
  TW_STATE(st);
  auto speakers = storage::load_speakers(*st.db);
  if (!speakers) return storage_failure(speakers.error());
  return records::to_json_string(*speakers);
}

core::CommandReply create_speaker(core::CommandContext& ctx) {
  TW_ARG(name, ctx.args().required<std::string>("name"));
  log::Span span("create_speaker", {{"name", name}});
  TW_STATE(st);
  auto speaker = storage::insert_speaker(*st.db, name);
  if (!speaker) return storage_failure(speaker.error());
  return records::speaker_response(std::move(*speaker));
}

core::CommandReply update_speaker(core::CommandContext& ctx) {
  TW_ARG(id, ctx.args().required<int64_t>("id"));
  TW_ARG(name, ctx.args().required<std::string>("name"));
  log::Span span("update_speaker", {{"id", id}, {"name", name}});
  TW_STATE(st);
  if (auto r = storage::set_speaker_name(*st.db, id, name); !r) return storage_failure(r.error());
  return null_reply();
}

core::CommandReply delete_speaker(core::CommandContext& ctx) {
  TW_ARG(id, ctx.args().required<int64_t>("id"));
  log::Span span("delete_speaker", {{"id", id}});
  TW_STATE(st);
  if (auto r = storage::delete_speaker_by_id(*st.db, id); !r) return storage_failure(r.error());
  return null_reply();
}

// ---- Voiceprints ------------------------------------------------------------------------

// The recording to enrol from: the microphone file beside the meeting's audio (the user's
// own side of a two-source recording) when it exists, else the audio file itself.
std::expected<fs::path, std::string> voiceprint_source(const std::string& audio_path) {
  fs::path audio(audio_path);
  std::string stem = audio.stem().string();
  if (!audio.has_filename() || stem.empty() || !records::is_valid_utf8(stem))
    return std::unexpected(std::string("Invalid audio path"));
  const fs::path mic = recording_files::mic_file_of(audio);
  if (path_exists(mic)) return mic;
  if (path_exists(audio)) return audio;
  return std::unexpected(fmt::format("Audio file not found: {}", audio_path));
}

core::CommandReply enroll_voiceprint(core::CommandContext& ctx) {
  TW_ARG(speaker_id, ctx.args().required<int64_t>("speakerId"));
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("enroll_voiceprint", {{"speaker_id", speaker_id}, {"meeting_id", meeting_id}});
  TW_STATE(st);
  auto detail = storage::get_meeting_detail(*st.db, meeting_id);
  if (!detail) return storage_failure(detail.error());
  if (detail->audio_path.empty()) return std::unexpected(std::string("Meeting has no audio file"));
  auto wav = voiceprint_source(detail->audio_path);
  if (!wav) return std::unexpected(wav.error());

  // The library's computation cannot be stopped: at the quit the command stops waiting
  // for it and stores nothing.
  std::optional<std::expected<std::vector<float>, records::AudioError>> embedding;
  try {
    embedding = core::run_blocking_unless_quit(ctx.app(), [wav = *wav, models = st.models_dir, bin = st.bin_dir] {
      return audio::extract_embedding_from_wav(wav, models, bin);
    });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Task join error: task failed"));
  }
  if (!embedding) return std::unexpected(common::cancelled_by_quit("Voiceprint enrollment"));
  if (!*embedding) return std::unexpected(embedding->error().message());
  const std::vector<float>& vector = **embedding;
  log::info(kCommandsTarget, "Voiceprint extracted successfully",
            {{"speaker_id", speaker_id}, {"dim", vector.size()}, {"wav", wav->string()}});
  auto blob = audio::embedding_to_blob(vector);
  if (auto r = storage::set_voice_embedding(*st.db, speaker_id, blob); !r) return storage_failure(r.error());
  return null_reply();
}

core::CommandReply clear_voiceprint(core::CommandContext& ctx) {
  TW_ARG(speaker_id, ctx.args().required<int64_t>("speakerId"));
  log::Span span("clear_voiceprint", {{"speaker_id", speaker_id}});
  TW_STATE(st);
  if (auto r = storage::clear_voice_embedding(*st.db, speaker_id); !r) return storage_failure(r.error());
  return null_reply();
}

core::CommandReply voiceprint_status(core::CommandContext& ctx) {
  TW_ARG(speaker_id, ctx.args().required<int64_t>("speakerId"));
  log::Span span("voiceprint_status", {{"speaker_id", speaker_id}});
  TW_STATE(st);
  auto stored = storage::get_voice_embedding(*st.db, speaker_id);
  if (!stored) return storage_failure(stored.error());
  return std::string(stored->has_value() ? "true" : "false");
}

// ---- Speaker tags -----------------------------------------------------------------------

core::CommandReply tag_speaker(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(speaker_label, ctx.args().required<std::string>("speakerLabel"));
  TW_ARG(speaker_id, ctx.args().required<int64_t>("speakerId"));
  log::Span span("tag_speaker",
                 {{"meeting_id", meeting_id}, {"speaker_label", speaker_label}, {"speaker_id", speaker_id}});
  TW_STATE(st);
  if (auto r = storage::upsert_speaker_tag(*st.db, meeting_id, speaker_label, speaker_id); !r)
    return storage_failure(r.error());
  // The meeting counts as changed, so a queueing that fails here is made up for by the
  // sync loop's backfill of never-pushed meetings.
  (void)storage::mark_meeting_unsynced(*st.db, meeting_id);
  detail::queue_meeting_upsert(*st.db, meeting_id, "Failed to enqueue sync after speaker tag");
  return null_reply();
}

core::CommandReply get_meeting_speaker_tags(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("get_meeting_speaker_tags", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  auto tags = storage::list_meeting_speaker_tags(*st.db, meeting_id);
  if (!tags) return storage_failure(tags.error());
  records::JsonWriter w;
  w.begin_array();
  for (const auto& t : *tags) {
    w.begin_array();
    w.value(t.label);
    w.value(t.speaker_id);
    w.value(t.speaker_name);
    w.end_array();
  }
  w.end_array();
  return w.take();
}

}  // namespace

void register_speaker_commands(core::CommandRouter& router) {
  router.add("list_speakers", list_speakers);
  router.add("create_speaker", create_speaker);
  router.add("update_speaker", update_speaker);
  router.add("delete_speaker", delete_speaker);
  router.add("enroll_voiceprint", enroll_voiceprint);
  router.add("clear_voiceprint", clear_voiceprint);
  router.add("voiceprint_status", voiceprint_status);
  router.add("tag_speaker", tag_speaker);
  router.add("get_meeting_speaker_tags", get_meeting_speaker_tags);
}

}  // namespace tw::commands
