// Cloud speech-to-text against loopback stand-ins of the OpenAI-compatible, Azure-style and
// proxy endpoints: addresses, headers and multipart bodies as received, the retry rule per
// status and transport failure with the recorded waits, the breaker, and the error texts.
#include "transcription/cloud_stt.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tw::transcription {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::ScriptedResponse;

constexpr const char* kVerbose =
    R"({"text":" hello there","language":"en","segments":[{"start":0,"end":1.5,"text":" hello there "}]})";

// A WAV whose `fmt ` chunk claims more than the file holds: no reader can tell its length,
// so the upload takes the form for audio of any length.
std::string unknown_length_wav(char fill, std::size_t bytes) {
  return test::riff_wave(test::riff_chunk("fmt ", 0xFFFFFFF0, std::string(bytes, fill)), 0x24);
}

class CloudSttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = test::write_file(dir / "meeting_42.wav", unknown_length_wav('\x11', 60));
    options.breaker = &breaker;
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    options.openai_origin = server.base_url();
    options.timeout = 3s;
    options.proxy.source = &no_system_proxy;
    ::unsetenv("OSTREVIN_API_BASE");
  }

  std::expected<TranscriptionResult, records::TranscriptionError> direct(std::optional<std::string> endpoint = std::nullopt,
                                                                       std::optional<std::string> deployment = std::nullopt,
                                                                       std::optional<std::string> model = std::nullopt) {
    return transcribe_openai_direct(endpoint, deployment, model, audio, "sk-test-KEY", options);
  }

  test::TempDir dir;
  std::filesystem::path audio;
  FakeHttpServer server;
  circuit_breaker::CircuitBreaker breaker{"transcription"};
  platform::FakeSystemProxySource no_system_proxy;
  std::vector<std::chrono::milliseconds> waits;
  CloudSttOptions options;
};

TEST_F(CloudSttTest, PublicRouteSendsTheFormWithBearerKey) {
  server.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json(200, kVerbose));
  test::LogCapture logs;
  auto r = direct();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, " hello there");
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->segments[0].text, "hello there");
  EXPECT_EQ(r->segments[0].speaker_label, "speaker_0");
  EXPECT_FALSE(r->segments[0].speaker_id.has_value());
  EXPECT_TRUE(r->timed_segments.empty());

  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-KEY");
  EXPECT_FALSE(req.header("api-key").has_value());
  EXPECT_EQ(req.part_names(), (std::vector<std::string>{"model", "response_format", "timestamp_granularities[]", "file"}));
  EXPECT_EQ(req.part("model")->content, "whisper-1");
  EXPECT_EQ(req.part("response_format")->content, "verbose_json");
  EXPECT_EQ(req.part("timestamp_granularities[]")->content, "segment");
  EXPECT_EQ(req.part("file")->file_name, "meeting_42.wav");
  EXPECT_EQ(req.part("file")->content_type, "audio/wav");
  EXPECT_EQ(req.part("file")->content, test::read_file(audio));

  auto call = logs.find(log::Level::Info, "Calling Whisper API");
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0].field("azure"), "false");
  EXPECT_EQ(call[0].field("url"), server.url("/v1/audio/transcriptions"));
  EXPECT_FALSE(logs.any_text_contains("sk-test-KEY"));
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
}

TEST_F(CloudSttTest, AzureRouteStripsSlashesAndUsesApiKeyHeader) {
  const std::string path = "/openai/deployments/whisper/audio/transcriptions";
  server.on("POST", path, ScriptedResponse::json(200, kVerbose));
  ASSERT_TRUE(direct(server.base_url() + "///", "whisper", "gpt-4o-transcribe").has_value());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.path, path);
  EXPECT_EQ(req.target, path + "?api-version=2025-04-01-preview");
  EXPECT_EQ(req.header("api-key"), "sk-test-KEY");
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_EQ(req.part("model")->content, "gpt-4o-transcribe");
  EXPECT_EQ(azure_transcription_url("https://res.example/", std::string("stt")),
            "https://res.example/openai/deployments/stt/audio/transcriptions?api-version=2025-04-01-preview");
  // An Azure host without a deployment named: the default one, as stored settings expect.
  EXPECT_EQ(azure_transcription_url("https://res.openai.azure.com", std::nullopt),
            "https://res.openai.azure.com/openai/deployments/whisper/audio/transcriptions?api-version=2025-04-01-preview");
}

// A self-hosted server started with an API key, as llama-server and whisper-server answer
// one: "Authorization: Bearer <key>" or a 401 with its error object. It answers the text
// alone, without segments.
ScriptedResponse keyed_server(const test::RecordedRequest& r) {
  if (r.header("Authorization") != std::optional<std::string>("Bearer sk-test-KEY") || r.header("api-key"))
    return ScriptedResponse::json(401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
  return ScriptedResponse::json(200, R"({"text":" The budget review starts on Monday morning."})");
}

TEST_F(CloudSttTest, CustomEndpointsAreSpokenToInTheirOwnForm) {
  audio = test::write_file(dir / "chunk.wav", test::wav_bytes({}, test::i16_data(std::vector<int16_t>(24000, 300))));
  for (const char* path : {"/v1/audio/transcriptions", "/openai/v1/audio/transcriptions"})
    server.handle("POST", path, keyed_server);
  server.on("POST", "/openai/deployments/stt/audio/transcriptions", ScriptedResponse::json(200, kVerbose));
  struct Case {
    std::string endpoint;
    std::optional<std::string> deployment;
    const char* target;
    bool azure;
  };
  const Case cases[] = {
      {server.base_url(), std::nullopt, "/v1/audio/transcriptions", false},
      {server.base_url() + "/", "", "/v1/audio/transcriptions", false},
      {server.base_url() + "/v1", std::nullopt, "/v1/audio/transcriptions", false},
      {server.base_url() + "/openai/v1/", std::nullopt, "/openai/v1/audio/transcriptions", false},
      {server.base_url(), "stt", "/openai/deployments/stt/audio/transcriptions?api-version=2025-04-01-preview", true},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    test::LogCapture logs;
    auto r = direct(c.endpoint, c.deployment, "whisper-large-v3");
    ASSERT_TRUE(r) << c.endpoint << ": " << r.error().message();
    ASSERT_EQ(server.request_count(), 1u) << c.endpoint;
    const auto req = server.requests()[0];
    EXPECT_EQ(req.target, c.target) << c.endpoint;
    EXPECT_EQ(req.part("model")->content, "whisper-large-v3") << c.endpoint;
    EXPECT_EQ(logs.find(log::Level::Info, "Calling Whisper API").at(0).field("azure"), c.azure ? "true" : "false");
    if (c.azure) {
      EXPECT_EQ(req.header("api-key"), "sk-test-KEY");
      continue;
    }
    EXPECT_FALSE(req.header("api-key").has_value());
    // The text without segments is kept, as one segment over the upload's 1.5 s.
    ASSERT_EQ(r->segments.size(), 1u) << c.endpoint;
    EXPECT_EQ(r->segments[0].text, "The budget review starts on Monday morning.");
    EXPECT_EQ(r->segments[0].start_secs, 0.0);
    EXPECT_EQ(r->segments[0].end_secs, 1.5);
  }

  // A wrong key: the server's own sentence, once, not its error object.
  auto refused = transcribe_openai_direct(server.base_url(), std::nullopt, std::nullopt, audio, "sk-other", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Transcription failed: OpenAI API returned 401 Unauthorized: Invalid API Key");
  // An endpoint that is no address is refused before anything is sent or counted.
  server.clear_requests();
  auto nowhere = direct("127.0.0.1:8080");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(),
            "Transcription failed: The API endpoint \"127.0.0.1:8080\" is not a web address: enter the service's "
            "address with http:// or https:// and its host, such as https://api.groq.com/openai/v1, or leave it "
            "blank for OpenAI.");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
}

TEST_F(CloudSttTest, ProxyRouteAddressAndHeaders) {
  server.on("POST", "/api/transcribe", ScriptedResponse::json(200, kVerbose));
  for (std::string base : {server.base_url(), server.base_url() + "/api"}) {
    ::setenv("OSTREVIN_API_BASE", base.c_str(), 1);
    ASSERT_TRUE(transcribe_via_proxy(std::string("acct-TOKEN"), audio, "app-tok", options).has_value());
  }
  ASSERT_TRUE(transcribe_via_proxy(std::nullopt, audio, "app-tok", options).has_value());
  auto reqs = server.requests_to("/api/transcribe");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("x-ostrevin-app-token"), "app-tok");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer acct-TOKEN");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer acct-TOKEN");
  EXPECT_FALSE(reqs[2].header("Authorization").has_value());
  EXPECT_EQ(reqs[2].part("model")->content, "whisper-1");
  EXPECT_EQ(reqs[2].part_names().size(), 4u);
}

TEST_F(CloudSttTest, ProxyRouteRefusesPlainHttpToAnotherHost) {
  ::setenv("OSTREVIN_API_BASE", "http://api.example.com/api", 1);
  auto r = transcribe_via_proxy(std::string("acct"), audio, "app", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Transcription failed: Refusing service address 'http://api.example.com/api/transcribe': https is required "
            "(plain http only for loopback addresses)");
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
}

struct StatusCase {
  int status;
  unsigned attempts;
  unsigned breaker_after;
};

TEST_F(CloudSttTest, RetriesPerStatus) {
  const StatusCase cases[] = {{503, 3, 1}, {429, 3, 1}, {500, 3, 1}, {502, 3, 1}, {504, 3, 1},
                              {401, 1, 0}, {400, 1, 0}, {501, 1, 0}, {404, 1, 0}};
  for (const auto& c : cases) {
    FakeHttpServer s;
    s.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json(c.status, R"({"error":"busy"})"));
    circuit_breaker::CircuitBreaker b("transcription");
    options.breaker = &b;
    options.openai_origin = s.base_url();
    waits.clear();
    auto r = direct();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(s.request_count(), c.attempts) << c.status;
    EXPECT_EQ(b.consecutive_failures(), c.breaker_after) << c.status;
    const std::string status = net::status_text(c.status);
    if (c.attempts == 3) {
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s}));
      EXPECT_EQ(r.error().message(), "Transcription failed: Whisper API failed after 3 attempts: OpenAI API returned " +
                                         status + ": busy");
    } else {
      EXPECT_TRUE(waits.empty());
      // The service's own words, not its error object.
      EXPECT_EQ(r.error().message(), "Transcription failed: OpenAI API returned " + status + ": busy");
    }
  }
}

TEST_F(CloudSttTest, PermanentStatusCutsBodyTo200AndLogs300) {
  const std::string body(450, 'b');
  server.on("POST", "/v1/audio/transcriptions", ScriptedResponse::text(400, body));
  test::LogCapture logs;
  auto r = direct();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Transcription failed: OpenAI API returned 400 Bad Request: " + std::string(200, 'b'));
  auto err = logs.find(log::Level::Error, "OpenAI Whisper API error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].field("body"), std::string(300, 'b'));
  EXPECT_EQ(err[0].field("status"), "400 Bad Request");
}

TEST_F(CloudSttTest, RecoveryAfterTransientFailureResetsTheBreaker) {
  server.script("POST", "/v1/audio/transcriptions",
                {ScriptedResponse::json(503, "{}"), ScriptedResponse::json(200, kVerbose)});
  breaker.record_failure();
  breaker.record_failure();
  test::LogCapture logs;
  auto r = direct();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
  auto retry = logs.find(log::Level::Warn, "Retrying Whisper API call");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("attempt"), "1");
  auto transient = logs.find(log::Level::Warn, "Transient API error, will retry");
  ASSERT_EQ(transient.size(), 1u);
  EXPECT_EQ(transient[0].field("status"), "503 Service Unavailable");
}

TEST_F(CloudSttTest, TransportFailures) {
  // Time-outs and refused connections are retried; a broken answer is not.
  ScriptedResponse slow = ScriptedResponse::json(200, kVerbose);
  slow.delay = 400ms;
  server.on("POST", "/v1/audio/transcriptions", slow);
  options.timeout = 100ms;
  auto timed_out = direct();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(timed_out.error().message().rfind("Transcription failed: Whisper API failed after 3 attempts: API request failed: ", 0), 0u);
  EXPECT_EQ(breaker.consecutive_failures(), 1u);

  options.timeout = 3s;
  options.openai_origin = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  waits.clear();
  auto refused = direct();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(breaker.consecutive_failures(), 2u);

  FakeHttpServer cutter;
  ScriptedResponse cut = ScriptedResponse::json(200, std::string(5000, ' '));
  cut.cut_connection = true;
  cut.cut_after_bytes = 10;
  cutter.on("POST", "/v1/audio/transcriptions", cut);
  options.openai_origin = cutter.base_url();
  waits.clear();
  auto broken = direct();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(cutter.request_count(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(broken.error().message().rfind("Transcription failed: API request failed: ", 0), 0u);
  EXPECT_EQ(breaker.consecutive_failures(), 2u);
}

TEST_F(CloudSttTest, NothingSentForMissingAudioOrOpenBreaker) {
  auto missing = transcribe_openai_direct(std::nullopt, std::nullopt, std::nullopt, dir / "nope.wav", "k", options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, records::TranscriptionError::Kind::AudioFileNotFound);
  EXPECT_NE(missing.error().message().find("nope.wav: No such file or directory"), std::string::npos);

  for (int i = 0; i < 3; ++i) breaker.record_failure();
  auto refused = direct();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind(
                "Transcription failed: transcription circuit breaker is open (3 consecutive failures). Retry in ", 0),
            0u);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(breaker.consecutive_failures(), 3u);
}

TEST_F(CloudSttTest, UnreadableSuccessBodyLeavesTheBreaker) {
  server.on("POST", "/v1/audio/transcriptions", ScriptedResponse::text(200, "<html>oops</html>"));
  breaker.record_failure();
  auto r = direct();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Transcription failed: Parse response: ", 0), 0u);
  EXPECT_EQ(breaker.consecutive_failures(), 1u);
}

TEST_F(CloudSttTest, DiarizedUploadRetriesAndBreaker) {
  const auto audio = test::write_file(dir / "diar.wav", unknown_length_wav('\x22', 92));
  const std::string diarized_answer =
      R"({"text":"We reviewed the launch plan. Marketing owns it.","language":"en","segments":[)"
      R"({"start":0,"end":3,"text":"We reviewed the launch plan.","speaker":"A"},)"
      R"({"start":3,"end":6,"text":"Marketing owns it.","speaker":"B"}]})";
  struct Case {
    std::string name;
    std::vector<int> statuses;
    bool succeeds;
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
    uint32_t breaker_failures;
  };
  const std::vector<Case> cases = {
      {"429 three times", {429, 429, 429}, false, 3, {2s, 4s}, 1},
      {"429 twice then success", {429, 429, 200}, true, 3, {2s, 4s}, 0},
      {"401 at once", {401}, false, 1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedResponse> answers;
    for (int s : c.statuses) answers.push_back(ScriptedResponse::json(s, s == 200 ? diarized_answer : "{\"error\":\"x\"}"));
    server.clear_requests();
    server.script("POST", "/v1/audio/transcriptions", answers);
    waits.clear();
    circuit_breaker::CircuitBreaker breaker{"transcription"};
    options.breaker = &breaker;
    test::LogCapture logs;
    auto r = transcribe_openai_diarized(audio, "sk-own", options);
    EXPECT_EQ(r.has_value(), c.succeeds);
    const auto requests = server.requests_to("/v1/audio/transcriptions");
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(breaker.consecutive_failures(), c.breaker_failures);
    if (c.statuses[0] == 401) {
      EXPECT_EQ(logs.find(log::Level::Error, "OpenAI diarized API error").size(), 1u);
      EXPECT_TRUE(r.error().message().starts_with("Transcription failed: OpenAI diarized API returned 401 Unauthorized"));
    } else {
      EXPECT_EQ(logs.find(log::Level::Warn, "Transient API error, will retry").size(), 2u + (c.succeeds ? 0u : 1u));
      EXPECT_EQ(logs.find(log::Level::Warn, "Retrying diarized transcription").size(), 2u);
    }
    if (!c.succeeds && c.statuses[0] == 429) {
      EXPECT_EQ(r.error().message(),
                "Transcription failed: Diarized transcription failed after 3 attempts: OpenAI diarized API returned 429 "
                "Too Many Requests: x");
    }
    // Every attempt sends the same form, the whole file included; a file whose length is
    // unknown is cut by the service's own chunking.
    for (const auto& req : requests) {
      EXPECT_EQ(req.part_names(), (std::vector<std::string>{"model", "response_format", "chunking_strategy", "file"}));
      EXPECT_EQ(req.part("model")->content, "gpt-4o-transcribe-diarize");
      EXPECT_EQ(req.part("response_format")->content, "diarized_json");
      EXPECT_EQ(req.part("chunking_strategy")->content, "auto");
      EXPECT_EQ(req.part("file")->content, test::read_file(audio));
      EXPECT_EQ(req.part("file")->file_name, "diar.wav");
      EXPECT_EQ(req.header("Authorization"), "Bearer sk-own");
    }
  }

  // An open breaker refuses before the file is even read; a missing file fails before sending.
  circuit_breaker::CircuitBreaker open{"transcription"};
  for (int i = 0; i < 3; ++i) open.record_failure();
  options.breaker = &open;
  server.clear_requests();
  EXPECT_FALSE(transcribe_openai_diarized(dir / "missing.wav", "k", options).has_value());
  circuit_breaker::CircuitBreaker closed{"transcription"};
  options.breaker = &closed;
  auto missing = transcribe_openai_diarized(dir / "missing.wav", "k", options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, records::TranscriptionError::Kind::AudioFileNotFound);
  EXPECT_TRUE(server.requests_to("/v1/audio/transcriptions").empty());
}

TEST(CloudSttParse, WhisperResponseDefaultsAndTrimming) {
  auto r = parse_whisper_response(nlohmann::json::parse(
      R"({"text":"  lead","segments":[{"start":1,"end":2.5,"text":" word "},{"start":3,"end":4,"text":"   "},
          {"end":"x","text":"\u00a0tail\u3000"},{"start":5,"end":6,"text":7}]})"));
  EXPECT_EQ(r.text, "  lead");
  EXPECT_EQ(r.language, "en");
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "word");
  EXPECT_DOUBLE_EQ(r.segments[0].start_secs, 1.0);
  EXPECT_DOUBLE_EQ(r.segments[0].end_secs, 2.5);
  EXPECT_EQ(r.segments[1].text, "tail");
  EXPECT_DOUBLE_EQ(r.segments[1].start_secs, 0.0);
  EXPECT_DOUBLE_EQ(r.segments[1].end_secs, 0.0);

  auto odd = parse_whisper_response(nlohmann::json::parse(R"({"text":5,"language":"","segments":{}})"));
  EXPECT_EQ(odd.text, "");
  EXPECT_EQ(odd.language, "");
  EXPECT_TRUE(odd.segments.empty());
  auto not_object = parse_whisper_response(nlohmann::json::array());
  EXPECT_EQ(not_object.language, "en");
}

TEST(CloudSttParse, DiarizedTokensGroupBySpeaker) {
  test::LogCapture logs;
  auto r = parse_diarized_response(nlohmann::json::parse(R"({"text":"hi all. yes","language":"en","logprobs":[
      {"token":" hi","t0":0.0,"t1":0.5,"speaker":"A"},
      {"token":" all.","t0":0.5,"t1":0.9,"speaker":"A"},
      {"token":" yes","t0":1.2,"t1":1.5,"speaker":"B"}]})"));
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "hi all.");
  EXPECT_EQ(r.segments[0].speaker_label, "A");
  EXPECT_DOUBLE_EQ(r.segments[0].start_secs, 0.0);
  EXPECT_DOUBLE_EQ(r.segments[0].end_secs, 0.9);
  EXPECT_EQ(r.segments[1].text, "yes");
  EXPECT_DOUBLE_EQ(r.segments[1].start_secs, 1.2);
  EXPECT_DOUBLE_EQ(r.segments[1].end_secs, 1.5);
  auto done = logs.find(log::Level::Info, "OpenAI diarized transcription complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("speakers"), "2");
}

TEST(CloudSttParse, DiarizedDefaultsAndFallback) {
  // A first token without speaker belongs to speaker_0; a later one continues the current
  // speaker; missing times follow the previous end.
  auto r = parse_diarized_response(nlohmann::json::parse(R"({"logprobs":[
      {"token":"one","t0":1,"t1":2},{"token":" two","speaker":"speaker_0"},{"token":" x","t0":3,"t1":4,"speaker":""},
      {"token":" y"}]})"));
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "one two");
  EXPECT_EQ(r.segments[0].speaker_label, "speaker_0");
  EXPECT_DOUBLE_EQ(r.segments[0].start_secs, 1.0);
  EXPECT_DOUBLE_EQ(r.segments[0].end_secs, 2.0);
  EXPECT_EQ(r.segments[1].text, "x y");
  EXPECT_EQ(r.segments[1].speaker_label, "");
  EXPECT_DOUBLE_EQ(r.segments[1].end_secs, 4.0);

  auto fallback = parse_diarized_response(nlohmann::json::parse(R"({"logprobs":[{"token":"  "},{"token":" "}],
      "segments":[{"start":0,"end":1,"text":" a ","speaker":"S1"},{"start":1,"end":2,"text":"b"},{"text":"  "}]})"));
  ASSERT_EQ(fallback.segments.size(), 2u);
  EXPECT_EQ(fallback.segments[0].speaker_label, "S1");
  EXPECT_EQ(fallback.segments[0].text, "a");
  EXPECT_EQ(fallback.segments[1].speaker_label, "speaker_0");
}

TEST_F(CloudSttTest, ProxyRouteFollowsNoRedirect) {
  FakeHttpServer elsewhere;  // another origin that would accept the upload
  elsewhere.on("POST", "/api/transcribe", ScriptedResponse::json(200, kVerbose));
  server.on("POST", "/api/transcribe", ScriptedResponse::redirect(307, elsewhere.url("/api/transcribe")));
  ::setenv("OSTREVIN_API_BASE", server.base_url().c_str(), 1);
  auto r = transcribe_via_proxy(std::string("acct"), audio, "app", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Transcription failed: Proxy transcription returned 307 Temporary Redirect: ");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // The direct route may follow a redirect, but never with the recording to another origin.
  server.on("POST", "/v1/audio/transcriptions", ScriptedResponse::redirect(307, elsewhere.url("/api/transcribe")));
  auto d = direct();
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("redirect refused"), std::string::npos) << d.error().message();
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace tw::transcription
