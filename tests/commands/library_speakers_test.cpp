// The speaker, speaker-tag and voiceprint commands through the harness; enrolment runs the
// fake speaker-embedding library (and its failing variants) from the data folder's bin.
#include "library_fixture.hpp"

#include "audio/voiceprint.hpp"
#include "common/quit.hpp"
#include "support/wav_bytes.hpp"

#include <future>
#include <regex>
#include <thread>

using namespace tw;

namespace {

namespace fs = std::filesystem;
using test::LibraryHarness;

std::vector<std::string> names(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["name"]);
  return out;
}

TEST(LibrarySpeakers, CreateListRenameAndDeleteKeepNamesAsSent) {
  LibraryHarness h;
  EXPECT_EQ(*h.call("list_speakers"), "[]");
  auto beta = h.ok("create_speaker", {{"name", "beta"}});
  h.ok("create_speaker", {{"name", "Alpha"}});
  auto a1 = h.ok("create_speaker", {{"name", "alpha"}});
  auto a2 = h.ok("create_speaker", {{"name", "alpha"}});
  h.ok("create_speaker", {{"name", " padded "}});
  h.ok("create_speaker", {{"name", ""}});
  EXPECT_EQ(names(h.ok("list_speakers")),
            (std::vector<std::string>{"", " padded ", "Alpha", "alpha", "alpha", "beta"}));
  EXPECT_NE(a1["id"], a2["id"]);
  EXPECT_NE(a1["uuid"], a2["uuid"]);
  EXPECT_TRUE(std::regex_match(beta["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  auto id = beta["id"].get<int64_t>();
  h.exec(fmt::format("UPDATE speakers SET uuid = 'sp-1', created_at = '2024-03-02 10:00:00' WHERE id = {}", id));
  auto zed = h.call("create_speaker", {{"name", "Zed"}});
  ASSERT_TRUE(zed);
  auto z = nlohmann::json::parse(*zed);
  EXPECT_EQ(*zed, fmt::format(R"({{"id":{},"uuid":"{}","name":"Zed","createdAt":"{}","hasVoiceprint":false}})",
                              z["id"].get<int64_t>(), z["uuid"].get<std::string>(),
                              *h.text("SELECT created_at FROM speakers WHERE name = 'Zed'")));

  EXPECT_EQ(*h.call("update_speaker", {{"id", id}, {"name", "Aardvark"}}), "null");
  auto listed = h.ok("list_speakers");
  EXPECT_EQ(names(listed)[2], "Aardvark");
  EXPECT_EQ(*h.call("update_speaker", {{"id", 9999}, {"name", "ghost"}}), "null");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM speakers WHERE name = 'ghost'"), 0);
  EXPECT_EQ(h.text(fmt::format("SELECT created_at FROM speakers WHERE id = {}", id)), "2024-03-02 10:00:00");

  EXPECT_EQ(*h.call("delete_speaker", {{"id", id}}), "null");
  EXPECT_EQ(*h.call("delete_speaker", {{"id", id}}), "null");
  auto fresh = h.ok("create_speaker", {{"name", "new"}});
  EXPECT_GT(fresh["id"].get<int64_t>(), id + 3);  // ids of deleted speakers are not reused
}

TEST(LibrarySpeakers, TagsMapLabelsExactlyFollowRenamesAndGoWithTheirSpeakerOrMeeting) {
  LibraryHarness h;
  auto m1 = h.meeting("One");
  auto m2 = h.meeting("Two");
  auto s3 = storage::insert_speaker(h.db(), "Cara").value().id;
  auto s5 = storage::insert_speaker(h.db(), "Dev").value().id;
  auto tag = [&](int64_t m, const char* label, int64_t s) {
    return h.call("tag_speaker", {{"meetingId", m}, {"speakerLabel", label}, {"speakerId", s}});
  };
  EXPECT_EQ(*tag(m1, "speaker_0", s3), "null");
  EXPECT_EQ(*tag(m1, "speaker_0", s5), "null");  // re-pointed, never doubled
  EXPECT_EQ(*h.call("get_meeting_speaker_tags", {{"meetingId", m1}}), fmt::format(R"([["speaker_0",{},"Dev"]])", s5));
  ASSERT_TRUE(tag(m1, "Speaker_0", s5));
  ASSERT_TRUE(tag(m1, "speaker_0 ", s3));
  ASSERT_TRUE(tag(m1, "", s3));
  ASSERT_TRUE(tag(m2, "speaker_0", s3));
  auto tags = h.ok("get_meeting_speaker_tags", {{"meetingId", m1}});
  std::set<std::string> seen;
  for (const auto& t : tags) {
    ASSERT_EQ(t.size(), 3u);
    seen.insert(fmt::format("{}|{}|{}", t[0].get<std::string>(), t[1].get<int64_t>(), t[2].get<std::string>()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{fmt::format("speaker_0|{}|Dev", s5), fmt::format("Speaker_0|{}|Dev", s5),
                                          fmt::format("speaker_0 |{}|Cara", s3), fmt::format("|{}|Cara", s3)}));
  EXPECT_EQ(h.ok("get_meeting_speaker_tags", {{"meetingId", m2}}).size(), 1u);

  ASSERT_TRUE(h.call("update_speaker", {{"id", s3}, {"name", "Cara B"}}));
  EXPECT_EQ(h.ok("get_meeting_speaker_tags", {{"meetingId", m2}})[0][2], "Cara B");

  EXPECT_EQ(h.err("tag_speaker", {{"meetingId", m1}, {"speakerLabel", "x"}, {"speakerId", 777}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(h.err("tag_speaker", {{"meetingId", 777}, {"speakerLabel", "x"}, {"speakerId", s3}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(*h.call("get_meeting_speaker_tags", {{"meetingId", 777}}), "[]");

  ASSERT_TRUE(h.call("delete_speaker", {{"id", s3}}));
  EXPECT_EQ(h.ok("get_meeting_speaker_tags", {{"meetingId", m1}}).size(), 2u);
  EXPECT_EQ(*h.call("get_meeting_speaker_tags", {{"meetingId", m2}}), "[]");
  ASSERT_TRUE(h.call("delete_meeting", {{"id", m1}}));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM meeting_speaker_tags"), 0);
}

TEST(LibrarySpeakers, TaggingMarksTheMeetingUnsyncedAndQueuesOnlyWithAnAccount) {
  LibraryHarness h;
  auto m = h.meeting("M");
  auto s = storage::insert_speaker(h.db(), "Ana").value().id;
  h.exec(fmt::format("UPDATE meetings SET synced_at = 'x', updated_at = '2000-01-01 00:00:00' WHERE id = {}", m));
  test::LogCapture cap;
  ASSERT_TRUE(h.call("tag_speaker", {{"meetingId", m}, {"speakerLabel", "You"}, {"speakerId", s}}));
  EXPECT_TRUE(h.queue().empty());
  EXPECT_FALSE(cap.contains(log::Level::Warn, "speaker tag"));
  // Marked as changed, so the backfill sends it even when the queueing fails; the edit
  // time is left alone.
  EXPECT_EQ(h.text(fmt::format("SELECT synced_at FROM meetings WHERE id = {}", m)), std::nullopt);
  EXPECT_EQ(h.text(fmt::format("SELECT updated_at FROM meetings WHERE id = {}", m)), "2000-01-01 00:00:00");

  h.link_account();
  ASSERT_TRUE(h.call("tag_speaker", {{"meetingId", m}, {"speakerLabel", "Remote"}, {"speakerId", s}}));
  ASSERT_TRUE(h.call("tag_speaker", {{"meetingId", m}, {"speakerLabel", "Remote"}, {"speakerId", s}}));
  EXPECT_EQ(h.queue(), (std::vector<std::tuple<std::string, std::string, std::string>>(
                           2, {"meeting", h.uuid_of(m), "upsert"})));
  auto payload = storage::list_pending_sync_entries(h.db(), 10).value()[0].payload;
  EXPECT_NE(payload.find(R"("label":"Remote")"), std::string::npos) << payload;
  auto spans = test::spans_of(cap, "Meeting enqueued for sync");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "tag_speaker");
  ASSERT_EQ(spans[0].fields.size(), 3u);
  EXPECT_EQ(spans[0].fields[1].key, "speaker_label");
  EXPECT_EQ(spans[0].fields[1].value, "Remote");

  h.exec("DROP TABLE sync_queue");
  h.exec(fmt::format("UPDATE meetings SET synced_at = 'x' WHERE id = {}", m));
  ASSERT_TRUE(h.call("tag_speaker", {{"meetingId", m}, {"speakerLabel", "speaker_1"}, {"speakerId", s}}));
  auto warn = cap.find(log::Level::Warn, "Failed to enqueue sync after speaker tag");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("meeting_id"), std::to_string(m));
  EXPECT_EQ(warn[0].field("e"), "Sync storage error: Database error: no such table: sync_queue");
  EXPECT_EQ(h.text(fmt::format("SELECT synced_at FROM meetings WHERE id = {}", m)), std::nullopt);
  EXPECT_EQ(h.ok("get_meeting_speaker_tags", {{"meetingId", m}}).size(), 3u);
}

// ---- Voiceprints ------------------------------------------------------------------------

// A 16 kHz mono 16-bit WAV file of `n` samples of one value.
fs::path wav(const fs::path& path, int n, int16_t value = 1000) {
  return test::write_file(path, test::wav_bytes({}, test::i16_data(std::vector<int16_t>(static_cast<std::size_t>(n), value))));
}

// Samples per unit of the files' sizes below: 11 units are over the voiceprint's three
// seconds of speech, at 16 kHz.
constexpr int kUnit = 5000;

class Voiceprints : public ::testing::Test {
 protected:
  void SetUp() override {
    install("full");
    test::write_file(h.state->models_dir / "diarization" / "embedding.onnx", "model");
    speaker = storage::insert_speaker(h.db(), "Me").value().id;
    audio = h.data_dir() / "audio";
  }
  void install(const char* variant) {
    fs::create_directories(h.state->bin_dir);
    fs::copy_file(fs::path(FAKE_EMBEDDING_ROOT) / variant / audio::kEmbeddingLibraryName,
                  h.state->bin_dir / audio::kEmbeddingLibraryName, fs::copy_options::overwrite_existing);
  }
  // A meeting whose transcript has the user's side ("You", tagged as Me) over the whole
  // recording.
  int64_t meeting_with(const std::optional<fs::path>& audio_path) {
    auto id = h.meeting("Recorded");
    if (audio_path) EXPECT_TRUE(storage::finish_meeting(h.db(), id, "e", 1.0, audio_path->string()));
    h.transcript(id, "Hello.", false, {{0, 1000, "Hello.", "You", std::nullopt}});
    EXPECT_TRUE(storage::upsert_speaker_tag(h.db(), id, "You", speaker));
    return id;
  }
  core::CommandReply enroll(int64_t meeting_id, std::optional<int64_t> speaker_id = {}) {
    return h.call("enroll_voiceprint", {{"speakerId", speaker_id.value_or(speaker)}, {"meetingId", meeting_id}});
  }
  // The stored embedding's sample count tells which file was read (the fake library
  // answers sum, count and rate).
  std::optional<float> enrolled_samples(std::optional<int64_t> of = {}) {
    auto blob = storage::get_voice_embedding(h.db(), of.value_or(speaker)).value();
    if (!blob) return std::nullopt;
    auto e = audio::embedding_from_blob(*blob).value();
    return e.size() == 3 ? std::optional<float>(e[1]) : std::nullopt;
  }
  // The mean sample of what was enrolled: which voice's samples the library was given.
  std::optional<float> enrolled_mean(int64_t of) {
    auto blob = storage::get_voice_embedding(h.db(), of).value();
    if (!blob) return std::nullopt;
    auto e = audio::embedding_from_blob(*blob).value();
    return e.size() == 3 && e[1] > 0 ? std::optional<float>(e[0] / e[1]) : std::nullopt;
  }

  LibraryHarness h;
  int64_t speaker = 0;
  fs::path audio;
};

TEST_F(Voiceprints, EnrolmentPrefersTheMicrophoneFileBesideTheRecording) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> files;  // file name, samples
    const char* stored;                              // the meeting's audio path (file name)
    float samples;                                   // of the file that must be read
  };
  const Case cases[] = {
      {"two-source recording", {{"meeting_5.wav", 100}, {"meeting_5_mic.wav", 40}}, "meeting_5.wav", 40},
      {"imported file alone", {{"import_x.wav", 70}}, "import_x.wav", 70},
      {"loopback path", {{"m_lb.wav", 30}, {"m_mic.wav", 20}}, "m_lb.wav", 20},
      {"microphone path", {{"m2_mic.wav", 25}}, "m2_mic.wav", 25},
      {"stacked suffixes", {{"x_mic_lb.wav", 11}, {"x_mic.wav", 12}}, "x_mic_lb.wav", 12},
      {"main file gone", {{"gone_mic.wav", 33}}, "gone.wav", 33},
  };
  test::LogCapture cap;
  for (const auto& c : cases) {
    for (const auto& [name, n] : c.files) wav(audio / name, n * kUnit);
    auto id = meeting_with(audio / c.stored);
    auto r = enroll(id);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(enrolled_samples(), c.samples * kUnit) << c.name;
  }
  auto lines = cap.find(log::Level::Info, "Voiceprint extracted successfully");
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[0].field("wav"), (audio / "meeting_5_mic.wav").string());
  EXPECT_EQ(lines[0].field("dim"), "3");
  EXPECT_EQ(lines[0].field("speaker_id"), std::to_string(speaker));
  ASSERT_EQ(lines[0].spans.size(), 1u);
  EXPECT_EQ(lines[0].spans[0].name, "enroll_voiceprint");
  EXPECT_EQ(lines[0].spans[0].fields[0].key, "speaker_id");
  EXPECT_EQ(lines[0].spans[0].fields[1].key, "meeting_id");
  // The extraction itself ran on the blocking pool inside the command's span.
  auto inner = cap.find("Extracting speaker embedding from WAV");
  ASSERT_FALSE(inner.empty());
  ASSERT_EQ(inner[0].spans.size(), 1u);
  EXPECT_EQ(inner[0].spans[0].name, "enroll_voiceprint");

  auto blob = storage::get_voice_embedding(h.db(), speaker).value();
  EXPECT_EQ(blob->size(), 4u * 3);
  EXPECT_EQ(*h.call("voiceprint_status", {{"speakerId", speaker}}), "true");
  EXPECT_EQ(h.ok("list_speakers")[0]["hasVoiceprint"], true);
}

TEST_F(Voiceprints, EnrolmentFailuresLeaveTheStoredVoiceprintAlone) {
  auto good = meeting_with(wav(audio / "good.wav", 50 * kUnit));
  ASSERT_TRUE(enroll(good));

  EXPECT_EQ(enroll(4242).error(), "Meeting not found: 4242");
  EXPECT_EQ(enroll(meeting_with(std::nullopt)).error(), "Meeting has no audio file");
  EXPECT_EQ(enroll(meeting_with(audio / "lost.wav")).error(), "Audio file not found: " + (audio / "lost.wav").string());
  EXPECT_EQ(enroll(meeting_with(audio / "")).error(), "Invalid audio path");

  auto short_one = meeting_with(wav(audio / "short.wav", 12 * kUnit));
  struct Variant {
    const char* name;
    const char* text;
  };
  const Variant variants[] = {
      {"missing_symbols", "Missing symbol SherpaOnnxSpeakerEmbeddingExtractorDim: "},
      {"null_extractor", "SherpaOnnxCreateSpeakerEmbeddingExtractor returned null. Check model file."},
      {"null_stream", "Failed to create speaker embedding stream"},
      {"not_ready", "Not enough audio to compute speaker embedding (need at least ~0.5s)"},
      {"null_embedding", "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding returned null"},
  };
  for (const auto& v : variants) {
    install(v.name);
    auto r = enroll(short_one);
    ASSERT_FALSE(r) << v.name;
    EXPECT_TRUE(r.error().starts_with(v.text)) << v.name << ": " << r.error();
  }
  install("full");
  fs::remove(h.state->bin_dir / audio::kEmbeddingLibraryName);
  fs::remove(h.state->models_dir / "diarization" / "embedding.onnx");
  // The model is checked first, even though the library is missing too.
  EXPECT_EQ(enroll(short_one).error(),
            "Embedding model not found at " + (h.state->models_dir / "diarization" / "embedding.onnx").string() +
                ". Download diarization models first.");
  EXPECT_EQ(enrolled_samples(), 50.0f * kUnit);
}

// A 16 kHz recording of stretches of one value each: (seconds, value).
fs::path voices(const fs::path& path, const std::vector<std::pair<double, int16_t>>& stretches) {
  std::vector<int16_t> samples;
  for (const auto& [secs, value] : stretches) samples.insert(samples.end(), static_cast<std::size_t>(secs * 16000), value);
  return test::write_file(path, test::wav_bytes({}, test::i16_data(samples)));
}

// A meeting of three voices: each speaker's voiceprint is made from that speaker's own turns
// (each voice's samples have their own value, so the mean the library was given tells whose
// audio it heard), and a speaker with too little speech, or none, in the meeting is refused.
TEST_F(Voiceprints, EnrolmentTakesOnlyTheSpeakersOwnTurns) {
  // Ada speaks 0-2 s and 6-8 s, Ben 2-6 s, Cy 8-12 s, Eve 12-13.5 s.
  const auto three = meeting_with(std::nullopt);
  ASSERT_TRUE(storage::finish_meeting(h.db(), three, "e", 13.5,
                                      voices(audio / "three.wav", {{2, 1024}, {4, 2048}, {2, 1024}, {4, 3072}, {1.5, 4096}})
                                          .string()));
  ASSERT_TRUE(storage::delete_transcripts_for_meeting(h.db(), three));
  h.transcript(three, "t", false,
               {{0, 2, "a", "Speaker 1", std::nullopt}, {2, 6, "b", "Speaker 2", std::nullopt},
                {6, 8, "c", "Speaker 1", std::nullopt}, {8, 12, "d", "Speaker 3", std::nullopt},
                {12, 13.5, "e", "Speaker 4", std::nullopt}});
  const auto ada = storage::insert_speaker(h.db(), "Ada").value().id;
  const auto ben = storage::insert_speaker(h.db(), "Ben").value().id;
  const auto cy = storage::insert_speaker(h.db(), "Cy").value().id;
  const auto eve = storage::insert_speaker(h.db(), "Eve").value().id;
  const auto dan = storage::insert_speaker(h.db(), "Dan").value().id;
  for (auto [label, who] : {std::pair{"Speaker 1", ada}, {"Speaker 2", ben}, {"Speaker 4", eve}, {"Speaker 9", dan}})
    ASSERT_TRUE(storage::upsert_speaker_tag(h.db(), three, label, who));

  for (auto [who, value] : {std::pair{ada, 1024}, {ben, 2048}}) {
    auto r = enroll(three, who);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(enrolled_samples(who), 4.0f * 16000) << who;
    EXPECT_EQ(enrolled_mean(who), value / 32768.0f) << who;
  }
  EXPECT_EQ(enroll(three, cy).error(),
            "Cy does not speak in this meeting: none of its transcript's turns is tagged as Cy's. Tag Cy's turns "
            "first, or enrol Cy from a meeting Cy speaks in.");
  EXPECT_EQ(enroll(three, dan).error(),
            "Dan does not speak in this meeting: none of its transcript's turns is tagged as Dan's. Tag Dan's turns "
            "first, or enrol Dan from a meeting Dan speaks in.");
  EXPECT_EQ(enroll(three, eve).error(),
            "This meeting holds only 1.5 s of Eve's speech; a voiceprint needs at least 3 s of it. Enrol Eve from a "
            "meeting where they speak longer.");
  EXPECT_EQ(enrolled_samples(eve), std::nullopt);
  EXPECT_EQ(enrolled_samples(cy), std::nullopt);

  // A meeting without a transcript holds nobody's known speech.
  const auto bare = h.meeting("Bare");
  ASSERT_TRUE(storage::finish_meeting(h.db(), bare, "e", 5.0, voices(audio / "bare.wav", {{5, 1024}}).string()));
  EXPECT_EQ(enroll(bare, ada).error(),
            "This meeting has no transcript yet, so none of its speech is known to be Ada's. Process the meeting and "
            "tag Ada's turns first.");
  EXPECT_EQ(enrolled_mean(ada), 1024 / 32768.0f);  // refusals leave the stored voiceprint alone

  // Two sources: the user's turns come from the microphone file, whether still labelled
  // "You" or already named by a voiceprint; a remote speaker's from the recording.
  const auto two = h.meeting("Two");
  ASSERT_TRUE(storage::finish_meeting(h.db(), two, "e", 10.0,
                                      voices(audio / "two.wav", {{10, 2048}}).string()));
  voices(audio / "two_mic.wav", {{2, 512}, {8, 0}});
  voices(audio / "two_lb.wav", {{10, 2048}});
  h.transcript(two, "t", false,
               {{0, 1, "a", "You", std::nullopt}, {1, 2, "b", "Me", speaker}, {2, 6, "c", "Remote 1", std::nullopt}});
  ASSERT_TRUE(storage::upsert_speaker_tag(h.db(), two, "You", speaker));
  ASSERT_TRUE(storage::upsert_speaker_tag(h.db(), two, "Remote 1", ben));
  test::LogCapture cap;
  EXPECT_EQ(enroll(two).error(),
            "This meeting holds only 2.0 s of Me's speech; a voiceprint needs at least 3 s of it. Enrol Me from a "
            "meeting where they speak longer.");
  ASSERT_TRUE(storage::delete_transcripts_for_meeting(h.db(), two));
  h.transcript(two, "t", false,
               {{0, 1, "a", "You", std::nullopt}, {1, 3.5, "b", "Me", speaker}, {3.5, 7, "c", "Remote 1", std::nullopt}});
  ASSERT_TRUE(enroll(two));
  EXPECT_EQ(enrolled_samples(), 3.5f * 16000);
  // 2 s of the user's own 512, then the microphone's silence while the others spoke.
  EXPECT_EQ(enrolled_mean(speaker), 2 * 16000 * 512 / 32768.0f / (3.5f * 16000));
  auto lines = cap.find(log::Level::Info, "Voiceprint extracted successfully");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("wav"), (audio / "two_mic.wav").string());
  ASSERT_TRUE(enroll(two, ben)) << enroll(two, ben).error();
  EXPECT_EQ(enrolled_mean(ben), 2048 / 32768.0f);
}

// The library's computation cannot be stopped; the quit ends the enrolment at once all the
// same, and nothing is stored.
TEST_F(Voiceprints, AQuitDuringTheComputationEndsTheEnrolmentAtOnce) {
  const fs::path calls = h.tmp.path() / "embedding_calls.log";
  const fs::path hold = h.tmp.path() / "hold";
  test::write_file(hold, "");
  // The quit is for good: this test's process ends after it, with its environment.
  ::setenv("FAKE_EMBEDDING_LOG", calls.c_str(), 1);
  ::setenv("FAKE_EMBEDDING_HOLD", hold.c_str(), 1);
  const auto meeting = meeting_with(wav(audio / "long.wav", 50 * kUnit));
  auto run = std::async(std::launch::async, [&] { return enroll(meeting); });
  while (!fs::exists(calls) || test::read_file(calls).find("compute") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  common::request_quit();
  // Without the quit's end the enrolment would run on until the computation ends.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fs::remove(hold);
  });
  const auto answer = run.get();
  release.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Voiceprint enrollment cancelled: the program is quitting");
  EXPECT_EQ(enrolled_samples(), std::nullopt);
}

TEST_F(Voiceprints, AnUnknownSpeakerFailsAfterTheExtractionAndClearAndStatusAnswer) {
  auto m = meeting_with(wav(audio / "m.wav", 20 * kUnit));
  test::LogCapture cap;
  EXPECT_EQ(enroll(m, 999).error(), "Not found: Speaker with id 999 not found");
  // Whose speech to take is known only of a speaker who exists: nothing was computed.
  EXPECT_FALSE(cap.contains("Extracting speaker embedding"));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM speakers WHERE voice_embedding IS NOT NULL"), 0);

  EXPECT_EQ(*h.call("voiceprint_status", {{"speakerId", speaker}}), "false");
  EXPECT_EQ(*h.call("clear_voiceprint", {{"speakerId", speaker}}), "null");
  EXPECT_EQ(*h.call("clear_voiceprint", {{"speakerId", 999}}), "null");
  ASSERT_TRUE(enroll(m));
  wav(audio / "m.wav", 60 * kUnit);
  ASSERT_TRUE(enroll(m));
  EXPECT_EQ(enrolled_samples(), 60.0f * kUnit);  // a second enrolment replaces the first
  EXPECT_EQ(*h.call("clear_voiceprint", {{"speakerId", speaker}}), "null");
  EXPECT_EQ(*h.call("voiceprint_status", {{"speakerId", speaker}}), "false");
  EXPECT_EQ(h.err("voiceprint_status", {{"speakerId", 999}}), "Database error: Query returned no rows");

  ASSERT_TRUE(enroll(m));
  ASSERT_TRUE(h.call("delete_speaker", {{"id", speaker}}));
  EXPECT_EQ(h.err("voiceprint_status", {{"speakerId", speaker}}), "Database error: Query returned no rows");
}

}  // namespace
