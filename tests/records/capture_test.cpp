// Capture, status and event records: the capture request reader and the answer writers.
#include "records/capture.hpp"

#include <gtest/gtest.h>

using namespace tw::records;
using nlohmann::json;

namespace {

std::string capture_error(const json& v) {
  auto r = read_capture_config(v);
  return r ? std::string("<read>") : r.error().message();
}

}  // namespace

TEST(RecordsCapture, ConfigWithOnlyRequiredKeysTakesTheDefaults) {
  auto c = read_capture_config(json{{"outputPath", "/tmp/a.wav"}, {"enableVad", true}, {"vadThreshold", 1}, {"x", {1}}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->output_path, "/tmp/a.wav");
  EXPECT_EQ(c->vad_threshold, 1.0f);
  EXPECT_EQ(c->source, CaptureSource::Both);
  EXPECT_EQ(c->target_pid, std::nullopt);
  EXPECT_FALSE(c->prefer_process_loopback);
  EXPECT_EQ(debug_string(*c),
            "CaptureConfig { output_path: \"/tmp/a.wav\", enable_vad: true, vad_threshold: 1.0, source: Both, "
            "target_pid: None, prefer_process_loopback: false }");
}

TEST(RecordsCapture, ConfigReadsEveryFieldAndTheLaterOfTwoEqualKeys) {
  auto c = from_json<CaptureConfig>(
      R"({"outputPath":"a.wav","enableVad":true,"enableVad":false,"vadThreshold":0.25,"source":"loopback","targetPid":4294967295,"preferProcessLoopback":true})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->enable_vad);
  EXPECT_EQ(c->source, CaptureSource::Loopback);
  EXPECT_EQ(c->target_pid, std::optional<uint32_t>(4294967295u));
  EXPECT_TRUE(c->prefer_process_loopback);
  auto arr = read_capture_config(json::array({"b.wav", false, 0.5}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->source, CaptureSource::Both);
  EXPECT_EQ(read_capture_config(json::array({"b.wav", false, 0.5, "microphone", 9}))->target_pid,
            std::optional<uint32_t>(9));
}

TEST(RecordsCapture, ConfigRefusals) {
  json base{{"outputPath", "a.wav"}, {"enableVad", true}, {"vadThreshold", 0.5}};
  auto with = [&](const char* k, json v) {
    json o = base;
    o[k] = std::move(v);
    return o;
  };
  struct Case { json input; const char* error; };
  const Case cases[] = {
      {json{{"enableVad", true}}, "missing field `outputPath`"},
      {with("targetPid", -1), "invalid value: integer `-1`, expected u32"},
      {with("targetPid", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("source", "Both"), "unknown variant `Both`, expected one of `loopback`, `microphone`, `both`"},
      {with("enableVad", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with("outputPath", 3), "invalid type: integer `3`, expected path string"},
      {json::array({"a", true}), "invalid length 2, expected struct CaptureConfig with 6 elements"},
      {json::array({"a", true, 0.5, "both", nullptr, false, 1}), "invalid length 7, expected fewer elements in array"},
      {json(1), "invalid type: integer `1`, expected struct CaptureConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_error(c.input), c.error) << c.input.dump();
  EXPECT_EQ(capture_error(with("targetPid", nullptr)), "<read>");
}

TEST(RecordsCapture, ResultWritesTimesSegmentsAndNullMeeting) {
  using namespace std::chrono;
  CaptureResult r;
  r.session_id = "s";
  r.audio_path = "/a/caf\xC3\xA9.wav";
  r.duration_secs = 0.0;
  r.started_at = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{15};
  r.ended_at = r.started_at + milliseconds{250};
  auto text = capture_result_response(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"sessionId\":\"s\",\"audioPath\":\"/a/caf\xC3\xA9.wav\",\"durationSecs\":0.0,\"sampleRate\":16000,"
            "\"speechSegments\":[],\"startedAt\":\"2025-03-01T09:15:00Z\",\"endedAt\":\"2025-03-01T09:15:00.250Z\","
            "\"meetingId\":null}");
  r.speech_segments = {{0.5, 1.0}, {2.0, 3.5}};
  r.meeting_id = 9;
  EXPECT_NE(capture_result_response(r)->find("\"speechSegments\":[[0.5,1.0],[2.0,3.5]]"), std::string::npos);
  EXPECT_TRUE(capture_result_response(r)->ends_with("\"meetingId\":9}"));
}

TEST(RecordsCapture, ResultWithAPathThatIsNotUtf8FailsToWrite) {
  CaptureResult r;
  r.audio_path = std::filesystem::path("/a/\xFF.wav");
  auto text = capture_result_response(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RecordsCapture, StatusAnswersAndEvents) {
  EXPECT_EQ(app_mode_response(AppMode{true, "/d"}), R"({"is_portable":true,"data_dir":"/d"})");
  CaptureHealth capturing;
  capturing.is_capturing = true;
  EXPECT_EQ(capture_health_response(capturing), R"({"isCapturing":true,"loopbackSilent":false})");
  // A recording that ended on its own carries its cause.
  CaptureHealth ended;
  ended.error = "Audio I/O error: disk full";
  EXPECT_EQ(capture_health_response(ended),
            R"({"isCapturing":false,"loopbackSilent":false,"error":"Audio I/O error: disk full"})");
  SyncStatus s;
  s.pending_count = 3;
  EXPECT_EQ(sync_status_response(s),
            R"({"linked":false,"account":null,"lastSync":null,"pendingCount":3,"syncing":false,"lastError":null,"sessionRevoked":false})");
  s.linked = true;
  s.account = CloudAccount{"u", "e", "n", std::nullopt};
  EXPECT_NE(sync_status_response(s).find(R"("account":{"uuid":"u","email":"e","name":"n","picture":null},)"),
            std::string::npos);
  EXPECT_EQ(whisperx_status_response(WhisperxStatus{true, false, true, false}),
            R"({"sidecarInstalled":true,"modelsInstalled":false,"hfTokenSet":true,"ready":false})");
  EXPECT_EQ(telemetry_stats_response(TelemetryStats{1, 2, 3, 4, 5}),
            R"({"totalMeetings":1,"totalTranscriptions":2,"totalRecaps":3,"totalLaunches":4,"daysActive":5})");
  EXPECT_EQ(to_json_string(std::vector<ModelInfo>{{"small", "Small", 466, true}}),
            R"([{"id":"small","name":"Small","sizeMb":466,"downloaded":true}])");
  EXPECT_EQ(serialize_language_pair(LanguagePair{"en", "de", false, 50}),
            R"({"from":"en","to":"de","installed":false,"sizeMb":50})");
  using namespace std::chrono;
  EXPECT_EQ(capture_started_response(CaptureStarted{"id", UtcTime{} + nanoseconds{1}}),
            R"({"sessionId":"id","startedAt":"1970-01-01T00:00:00.000000001Z","audioFlowing":true})");
  EXPECT_EQ(capture_started_response(CaptureStarted{"id", UtcTime{}, false}),
            R"({"sessionId":"id","startedAt":"1970-01-01T00:00:00Z","audioFlowing":false})");

  auto p = serialize_processing_progress("processing-progress", ProcessingProgress{5, "transcribing", 1, 5, "Transcribing\u2026"});
  EXPECT_EQ(p.event, "processing-progress");
  EXPECT_EQ(p.payload, "{\"meetingId\":5,\"step\":\"transcribing\",\"stepNumber\":1,\"totalSteps\":5,\"message\":\"Transcribing\u2026\"}");
  EXPECT_EQ(serialize_model_download_progress("llm-model-download-progress",
                                              ModelDownloadProgress{"phi4Mini", 10, 18446744073709551615ull, 100})
                .payload,
            R"({"modelId":"phi4Mini","downloadedBytes":10,"totalBytes":18446744073709551615,"percent":100})");
  EXPECT_EQ(serialize_whisperx_download_progress("whisperx-download-progress",
                                                 WhisperxDownloadProgress{"models", 2, 3, 0, 5, 0, "m"})
                .payload,
            R"({"stage":"models","stageNumber":2,"totalStages":3,"downloadedBytes":0,"totalBytes":5,"percent":0,"message":"m"})");
}
