// Voiceprint enrolment and matching with the real speaker-embedding library: a voice
// enrolled through the command is found again by the matching step of processing in
// another recording of the same voice, and another voice's speaker is not taken for it.
#include "library_fixture.hpp"

#include "audio/voiceprint.hpp"
#include "pipeline/steps.hpp"
#include "support/embedding_library.hpp"

using namespace tw;

namespace {

namespace fs = std::filesystem;
namespace emb = test::embedding;
using records::TranscriptSegment;

class RealLibraryVoiceprints : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_EMBEDDING_LIBRARY();
    emb::install_library(h.state->bin_dir);
    emb::write_models(h.tmp.path() / "generated");
    emb::use_model(h.tmp.path() / "generated" / "voice.onnx", h.state->models_dir);
  }
  // A two-source recording whose microphone side is `voice` saying `text`.
  int64_t recording(const std::string& stem, const char* voice, const char* text) {
    const fs::path audio = h.data_dir() / "audio";
    test::tools::speak(audio / (stem + "_mic.wav"), text, {.voice = voice});
    fs::copy_file(audio / (stem + "_mic.wav"), audio / (stem + ".wav"));
    auto id = h.meeting(stem);
    EXPECT_TRUE(storage::finish_meeting(h.db(), id, "e", 5.0, (audio / (stem + ".wav")).string()));
    h.transcript(id, text, false, {{0, 60, text, "You", std::nullopt}});
    return id;
  }
  // The speaker, enrolled from the user's side of the meeting.
  int64_t enrolled(const std::string& name, int64_t meeting_id) {
    auto speaker = storage::insert_speaker(h.db(), name).value().id;
    EXPECT_TRUE(storage::upsert_speaker_tag(h.db(), meeting_id, "You", speaker));
    auto r = h.call("enroll_voiceprint", {{"speakerId", speaker}, {"meetingId", meeting_id}});
    EXPECT_TRUE(r) << r.error();
    return speaker;
  }
  // The labels after the matching step ran on the meeting's recording.
  std::vector<TranscriptSegment> matched(int64_t meeting_id) {
    std::vector<TranscriptSegment> segments{{0, 2, "first", "You", std::nullopt},
                                            {2, 4, "second", "Remote", std::nullopt}};
    auto detail = storage::get_meeting_detail(h.db(), meeting_id).value();
    pipeline::voiceprint_match_step(segments, detail.audio_path, h.data_dir(), h.db(), meeting_id);
    return segments;
  }

  test::LibraryHarness h;
};

TEST_F(RealLibraryVoiceprints, EnrolledVoiceIsFoundInAnotherRecordingOfIt) {
  const auto ana_meeting = recording("meeting_1", emb::kVoiceA, emb::kSentence1);
  const auto ana = enrolled("Ana", ana_meeting);
  const auto bea = enrolled("Bea", recording("meeting_2", emb::kVoiceB, emb::kSentence1));

  // Stored as the library computed it: one little-endian float per dimension.
  auto stored = storage::get_voice_embedding(h.db(), ana).value();
  ASSERT_TRUE(stored.has_value());
  auto direct = audio::extract_embedding_from_wav(h.data_dir() / "audio" / "meeting_1_mic.wav",
                                                  h.state->models_dir, h.state->bin_dir);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(stored->size(), 4u * emb::kVoiceDim);
  EXPECT_EQ(*stored, audio::embedding_to_blob(*direct));
  EXPECT_EQ(*h.call("voiceprint_status", {{"speakerId", ana}}), "true");

  struct Case {
    const char* voice;
    int64_t speaker;
    const char* name;
  };
  int n = 3;
  for (const auto& c : {Case{emb::kVoiceA, ana, "Ana"}, Case{emb::kVoiceB, bea, "Bea"}}) {
    const auto meeting = recording(fmt::format("meeting_{}", n++), c.voice, emb::kSentence2);
    test::LogCapture logs;
    auto segments = matched(meeting);
    EXPECT_EQ(segments[0].speaker_label, c.name);
    EXPECT_EQ(segments[0].speaker_id, c.speaker);
    EXPECT_EQ(segments[1].speaker_label, "Remote");
    auto line = logs.find(log::Level::Info, "Voiceprint matched");
    ASSERT_EQ(line.size(), 1u) << c.name;
    EXPECT_GT(std::stof(line[0].field("similarity").value_or("0")), 0.9f) << c.name;
    EXPECT_EQ(*h.call("get_meeting_speaker_tags", {{"meetingId", meeting}}),
              fmt::format(R"([["You",{},"{}"]])", c.speaker, c.name));
  }
}

// A meeting of three voices one after another: the voiceprint enrolled for one of them is
// the one the library makes from that voice's own audio alone, not from the whole meeting.
TEST_F(RealLibraryVoiceprints, AVoiceprintFromAThreeVoiceMeetingIsThatVoiceAlone) {
  const fs::path dir = h.tmp.path() / "voices";
  const char* sentences[] = {emb::kSentence1, emb::kSentence2, emb::kSentence1};
  const char* voice_names[] = {emb::kVoiceA, emb::kVoiceB, "en-us+m3"};
  std::vector<fs::path> own;
  std::vector<std::string> sox{"sox"};
  std::vector<records::TranscriptSegment> turns;
  double at = 0;
  for (int k = 0; k < 3; ++k) {
    own.push_back(dir / fmt::format("voice_{}.wav", k));
    test::tools::speak(own.back(), sentences[k], {.voice = voice_names[k]});
    sox.push_back(own.back().string());
    const auto samples = audio::read_voiceprint_audio(own.back()).value().samples.size();
    const double end = at + static_cast<double>(samples) / 16000.0;
    turns.push_back({at, end, sentences[k], fmt::format("Speaker {}", k + 1), std::nullopt});
    at = end;
  }
  const fs::path meeting_file = h.data_dir() / "audio" / "three_voices.wav";
  sox.push_back(meeting_file.string());
  ASSERT_EQ(test::tools::run(sox), "");
  const auto meeting = h.meeting("Three voices");
  ASSERT_TRUE(storage::finish_meeting(h.db(), meeting, "e", at, meeting_file.string()));
  h.transcript(meeting, "t", false, turns);
  const auto ben = storage::insert_speaker(h.db(), "Ben").value().id;
  ASSERT_TRUE(storage::upsert_speaker_tag(h.db(), meeting, "Speaker 2", ben));

  auto r = h.call("enroll_voiceprint", {{"speakerId", ben}, {"meetingId", meeting}});
  ASSERT_TRUE(r) << r.error();
  const auto stored = audio::embedding_from_blob(*storage::get_voice_embedding(h.db(), ben).value()).value();
  const auto alone = audio::extract_embedding_from_wav(own[1], h.state->models_dir, h.state->bin_dir).value();
  const auto whole = audio::extract_embedding_from_wav(meeting_file, h.state->models_dir, h.state->bin_dir).value();
  EXPECT_EQ(stored, alone);
  EXPECT_NE(stored, whole);
  EXPECT_LT(audio::cosine_similarity(stored, whole).value(), 0.999f);
}

}  // namespace
