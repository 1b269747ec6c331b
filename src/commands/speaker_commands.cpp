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

#include <algorithm>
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

// Below about three seconds of speech a speaker embedding varies too much from one
// utterance to the next to know the voice again (the library itself takes ~0.5 s, enough
// to compute one but not a dependable one).
constexpr double kMinVoiceprintSpeechSecs = 3.0;

// The speech a speaker's voiceprint is made from: that speaker's own turns of the meeting's
// transcript (the labels tagged as theirs, and the turns a voiceprint already named), the
// turns of the microphone side ("You") read from the microphone file beside the recording,
// which holds only the user's side, when it is there; every other turn from the recording.
std::expected<std::vector<audio::SpeechSource>, std::string> speaker_speech(
    const records::MeetingDetail& meeting, const std::vector<storage::SpeakerTag>& tags, int64_t speaker_id,
    const std::string& name) {
  const fs::path audio_path(meeting.audio_path);
  const std::string stem = audio_path.stem().string();
  if (!audio_path.has_filename() || stem.empty() || !records::is_valid_utf8(stem))
    return std::unexpected(std::string("Invalid audio path"));
  if (!meeting.transcript || meeting.transcript->segments.empty()) {
    return std::unexpected(fmt::format(
        "This meeting has no transcript yet, so none of its speech is known to be {0}'s. Process the meeting and tag "
        "{0}'s turns first.",
        name));
  }
  auto tagged = [&](const std::string& label) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const storage::SpeakerTag& t) { return t.label == label && t.speaker_id == speaker_id; });
  };
  std::vector<audio::SpeechSpan> mic_side, recording;
  for (const records::TranscriptSegment& s : meeting.transcript->segments) {
    const bool named = s.speaker_id == speaker_id;  // only the microphone side is named by voiceprint
    if (!named && !tagged(s.speaker_label)) continue;
    (named || s.speaker_label == "You" ? mic_side : recording).push_back({s.start_secs, s.end_secs});
  }
  if (mic_side.empty() && recording.empty()) {
    return std::unexpected(fmt::format(
        "{0} does not speak in this meeting: none of its transcript's turns is tagged as {0}'s. Tag {0}'s turns "
        "first, or enrol {0} from a meeting {0} speaks in.",
        name));
  }
  const fs::path mic = recording_files::mic_file_of(audio_path);
  std::vector<audio::SpeechSource> sources;
  if (!mic_side.empty() && mic != audio_path && path_exists(mic)) {
    sources.push_back({mic, std::move(mic_side)});
  } else {
    recording.insert(recording.end(), mic_side.begin(), mic_side.end());
  }
  if (!recording.empty()) {
    if (!path_exists(audio_path)) return std::unexpected(fmt::format("Audio file not found: {}", meeting.audio_path));
    sources.push_back({audio_path, std::move(recording)});
  }
  return sources;
}

core::CommandReply enroll_voiceprint(core::CommandContext& ctx) {
  TW_ARG(speaker_id, ctx.args().required<int64_t>("speakerId"));
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("enroll_voiceprint", {{"speaker_id", speaker_id}, {"meeting_id", meeting_id}});
  TW_STATE(st);
  auto detail = storage::get_meeting_detail(*st.db, meeting_id);
  if (!detail) return storage_failure(detail.error());
  if (detail->audio_path.empty()) return std::unexpected(std::string("Meeting has no audio file"));
  // Whose speech to take is known only for a speaker who exists.
  auto speakers = storage::load_speakers(*st.db);
  if (!speakers) return storage_failure(speakers.error());
  const auto speaker = std::find_if(speakers->begin(), speakers->end(),
                                    [&](const records::Speaker& s) { return s.id == speaker_id; });
  if (speaker == speakers->end()) {
    return storage_failure(records::StorageError::not_found(fmt::format("Speaker with id {} not found", speaker_id)));
  }
  auto tags = storage::list_meeting_speaker_tags(*st.db, meeting_id);
  if (!tags) return storage_failure(tags.error());
  auto sources = speaker_speech(*detail, *tags, speaker_id, speaker->name);
  if (!sources) return std::unexpected(sources.error());

  // The library's computation cannot be stopped: at the quit the command stops waiting
  // for it and stores nothing.
  std::optional<std::expected<std::vector<float>, std::string>> embedding;
  try {
    embedding = core::run_blocking_unless_quit(
        ctx.app(),
        [sources = *sources, models = st.models_dir, bin = st.bin_dir,
         name = speaker->name]() -> std::expected<std::vector<float>, std::string> {
          if (auto model = audio::embedding_model(models); !model) return std::unexpected(model.error().message());
          auto speech = audio::read_speech(sources);
          if (!speech) return std::unexpected(speech.error().message());
          const double secs = speech->sample_rate > 0
                                  ? static_cast<double>(speech->samples.size()) / speech->sample_rate
                                  : 0.0;
          if (secs < kMinVoiceprintSpeechSecs) {
            return std::unexpected(fmt::format(
                "This meeting holds only {:.1f} s of {}'s speech; a voiceprint needs at least {:.0f} s of it. Enrol {} "
                "from a meeting where they speak longer.",
                secs, name, kMinVoiceprintSpeechSecs, name));
          }
          auto made = audio::extract_embedding(*speech, models, bin);
          if (!made) return std::unexpected(made.error().message());
          return std::move(*made);
        });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Task join error: task failed"));
  }
  if (!embedding) return std::unexpected(common::cancelled_by_quit("Voiceprint enrollment"));
  if (!*embedding) return std::unexpected(embedding->error());
  const std::vector<float>& vector = **embedding;
  log::info(kCommandsTarget, "Voiceprint extracted successfully",
            {{"speaker_id", speaker_id}, {"dim", vector.size()}, {"wav", sources->front().wav.string()}});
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
