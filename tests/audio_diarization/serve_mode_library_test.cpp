// The application in serve mode with local diarisation on the real sherpa-onnx library:
// the tests' diarisation program and the library in the data folder's "bin", the generated
// models in "models" (the speech recogniser is its stand-in, one segment per 10 s). A
// recording of two voices is stored with its segments labelled by speaker; a voiceprint
// enrolled from one recording names the same voice in a two-source call whose remote side
// is told apart by diarisation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/installation.hpp"
#include "support/diarization_library.hpp"
#include "support/app_answer.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace dz = tw::test::diarization;
using nlohmann::json;

// The speakers of the stored transcript's segments in order, repeats of one speaker
// folded into one entry.
std::vector<std::string> speaker_sequence(const json& meeting) {
  std::vector<std::string> out;
  if (!meeting.is_object() || !meeting["transcript"].is_object()) return out;
  for (const auto& seg : meeting["transcript"]["segments"]) {
    const std::string label = seg["speakerLabel"].is_string() ? seg["speakerLabel"].get<std::string>() : "";
    if (out.empty() || out.back() != label) out.push_back(label);
  }
  return out;
}

constexpr const char* kSentences[] = {
    "The quarterly budget review starts on Monday morning.",
    "Please send the design document to the whole team.",
    "We will decide about the new office next week.",
    "Our customers want the release before the summer holidays.",
};

// Every turn is one 10 s block (the recogniser stand-in's segment, whose words it spreads
// over the whole block): 9 s of the speaker's voice saying the sentences in turn from
// `first`, then a pause. Speakers on the microphone or on the remote side.
struct Call {
  explicit Call(fs::path scratch) : scratch(std::move(scratch)) {}

  void turn(int speaker, int first, bool on_mic) {
    std::vector<float> clip;
    for (int k = first; clip.size() < 9 * dz::kRate; ++k) {
      const auto& sentence = spoken(speaker, k % 4);
      clip.insert(clip.end(), sentence.begin(), sentence.end());
      clip.resize(clip.size() + dz::kRate / 5, 0.0f);
    }
    clip.resize(9 * dz::kRate);
    clip.resize(10 * dz::kRate, 0.0f);
    auto& side = on_mic ? mic : loopback;
    auto& other = on_mic ? loopback : mic;
    side.insert(side.end(), clip.begin(), clip.end());
    other.resize(side.size(), 0.0f);
  }
  std::vector<float> mixed() const {
    std::vector<float> out(mic.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = mic[i] + loopback[i];
    return out;
  }

  const std::vector<float>& spoken(int speaker, int sentence) {
    auto& clip = clips[{speaker, sentence}];
    if (clip.empty()) clip = dz::speech_clip(scratch, speaker, kSentences[sentence]);
    return clip;
  }

  fs::path scratch;
  std::map<std::pair<int, int>, std::vector<float>> clips;
  std::vector<float> mic, loopback;
};

class ServeModeDiarization : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_DIARIZATION_LIBRARY();
    install_ = tw::test::make_installation(home_.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
    data_ = tw::test::make_data_with_recogniser_model(home_.path());
    dz::install_program(data_ / "bin");
    dz::write_models(home_.path() / "generated");
    dz::use_models(home_.path() / "generated", data_ / "models");
  }

  // Imports `samples` as a meeting; `mic` and `loopback`, when given, become its channel
  // files beside the imported copy, as a two-source recording leaves them.
  int64_t import(tw::test::RunningApp& app, const std::string& name, const std::vector<float>& samples,
                 const std::vector<float>* mic = nullptr, const std::vector<float>* loopback = nullptr) {
    const fs::path wav = home_.path() / (name + ".wav");
    dz::write_wav(wav, samples);
    const json id = tw::test::app_answer(app, "import_audio", json{{"filePath", wav.string()}});
    EXPECT_TRUE(id.is_number_integer()) << id;
    if (!id.is_number_integer()) return 0;
    if (mic && loopback) {
      const json meeting = tw::test::app_answer(app, "get_meeting", json{{"id", id}});
      const fs::path audio = meeting["audioPath"].get<std::string>();
      dz::write_wav(audio.parent_path() / (audio.stem().string() + "_mic.wav"), *mic);
      dz::write_wav(audio.parent_path() / (audio.stem().string() + "_lb.wav"), *loopback);
    }
    return id.get<int64_t>();
  }

  json process(tw::test::RunningApp& app, int64_t id) {
    const json processed = tw::test::app_answer(app, "process_meeting", json{{"meetingId", id}}, 240);
    EXPECT_TRUE(processed.is_object() && processed["status"] == "completed") << processed << "\n" << app.err();
    return tw::test::app_answer(app, "get_meeting", json{{"id", id}});
  }

  tw::test::TempDir home_;
  fs::path install_, data_;
};

TEST_F(ServeModeDiarization, StoredSegmentsCarryTheRecordingsSpeakersAndAVoiceprintNamesTheUser) {
  const fs::path scratch = home_.path() / "clips";
  tw::test::RunningApp app(home_.path(), (install_ / "tallywick").string());
  ASSERT_TRUE(app.wait_for_address()) << app.err();
  json settings = tw::test::app_answer(app, "get_settings", json::object());
  ASSERT_TRUE(settings.is_object());
  settings["enableLocalDiarization"] = true;
  tw::test::app_answer(app, "update_settings", json{{"settings", settings}});

  // One source, two voices taking turns: the whole recording is diarised.
  Call conversation(scratch);
  for (int k = 0; k < 4; ++k) conversation.turn(k % 2, k, true);
  const int64_t single = import(app, "conversation", conversation.mic);
  const json stored = process(app, single);
  EXPECT_EQ(speaker_sequence(stored),
            (std::vector<std::string>{"speaker_00", "speaker_01", "speaker_00", "speaker_01"}))
      << stored["transcript"];

  // The user's voice alone, enrolled as a voiceprint.
  Call own_voice(scratch);
  own_voice.turn(0, 0, true);
  own_voice.turn(0, 2, true);
  // Its turns are transcribed and tagged as Ana's first: a voiceprint is made from them.
  const int64_t enrolment = import(app, "own_voice", own_voice.mic);
  const json own_stored = process(app, enrolment);
  const json speaker = tw::test::app_answer(app, "create_speaker", json{{"name", "Ana"}});
  ASSERT_TRUE(speaker.is_object()) << speaker;
  const std::vector<std::string> own_labels = speaker_sequence(own_stored);
  for (const auto& label : std::set<std::string>(own_labels.begin(), own_labels.end()))
    tw::test::app_answer(app, "tag_speaker",
                         json{{"meetingId", enrolment}, {"speakerLabel", label}, {"speakerId", speaker["id"]}});
  const json enrolled =
      tw::test::app_answer(app, "enroll_voiceprint", json{{"speakerId", speaker["id"]}, {"meetingId", enrolment}});
  ASSERT_TRUE(enrolled.is_null()) << enrolled;

  // A call: the user on the microphone saying other words, two remote voices on the
  // loopback, which is diarised on its own.
  Call meeting(scratch);
  meeting.turn(0, 1, true);
  meeting.turn(1, 0, false);
  meeting.turn(2, 1, false);
  meeting.turn(0, 3, true);
  meeting.turn(1, 2, false);
  meeting.turn(2, 3, false);
  const int64_t two_source = import(app, "call", meeting.mixed(), &meeting.mic, &meeting.loopback);
  const json call_stored = process(app, two_source);
  EXPECT_EQ(speaker_sequence(call_stored),
            (std::vector<std::string>{"Ana", "Remote 1", "Remote 2", "Ana", "Remote 1", "Remote 2"}))
      << call_stored["transcript"] << "\n" << app.err();
}

}  // namespace
