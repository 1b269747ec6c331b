// Cloud recap client against a scriptable loopback server: each route's request, the retry
// rule with its recorded waits, the breaker outcomes and the route choice of full processing.
#include "summary/llm.hpp"

#include "common/quit.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "persona/persona.hpp"
#include "platform/proxy/system_proxy_source.hpp"
#include "summary/long_meeting.hpp"
#include "support/log_capture.hpp"
#include "common/text.hpp"
#include "records/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace tw::summary {
namespace {

using namespace std::chrono_literals;
using records::PersonaId;
using test::FakeHttpServer;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAnswer =
    R"({"choices":[{"finish_reason":"stop","message":{"content":"{\"summary\":\"Ship it.\",\"key_points\":[\"Launch Friday\"],\"action_items\":[],\"decisions\":[]}"}}]})";

class FixedClock final : public circuit_breaker::WallClock {
 public:
  uint64_t now = 1'000'000;
  uint64_t now_secs() const override { return now; }
};

class CloudRecap : public ::testing::Test {
 protected:
  void SetUp() override {
    options.breaker = &breaker;
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    options.proxy_options.source = &no_system_proxy;
    options.openai_chat_url = server.url("/v1/chat/completions");
  }

  RecapResult direct(const std::optional<std::string>& endpoint = std::nullopt,
                     const std::optional<std::string>& deployment = std::nullopt,
                     const std::optional<std::string>& model = std::nullopt, std::string transcript = "We ship Friday.") {
    return recap_openai_direct("sk-secret-key", endpoint, deployment, model, transcript, {}, PersonaId::General,
                               options);
  }
  RecapResult proxy(const std::optional<std::string>& account = std::string("acct-token")) {
    ::setenv("OSTREVIN_API_BASE", (server.base_url() + "/api/api").c_str(), 1);
    return recap_via_proxy(std::nullopt, account, "We ship Friday.", {}, "app-token-1", PersonaId::Sales, options);
  }

  FakeHttpServer server;
  FixedClock clock;
  circuit_breaker::CircuitBreaker breaker{"recap", &clock};
  platform::FakeSystemProxySource no_system_proxy;
  CloudRecapOptions options;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(CloudRecap, PublicRouteSendsTheBearerKeyAndTheExactBody) {
  test::LogCapture logs;
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  breaker.record_failure();
  auto r = direct();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary, "Ship it.");
  EXPECT_EQ(r->persona, "General");
  EXPECT_EQ(r->source, "");
  EXPECT_EQ(breaker.consecutive_failures(), 0u) << "a JSON answer records a success";

  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-key");
  EXPECT_EQ(req.header("api-key"), std::nullopt);
  EXPECT_THAT(req.header("Content-Type").value_or(""), StartsWith("application/json"));
  const persona::Persona& general = persona::persona_by_id(PersonaId::General);
  const nlohmann::json expected = {
      {"max_completion_tokens", 16000},
      {"messages",
       {{{"content", general.system_prompt}, {"role", "system"}},
        {{"content",
          "Produce structured meeting notes from this transcript. Synthesize — do NOT copy sentences verbatim. "
          "Format action items as \"[Person] to [task] [by deadline]\".\n\n--- TRANSCRIPT ---\nWe ship Friday.\n"
          "--- END ---"},
         {"role", "user"}}}},
      {"model", "gpt-4o-mini"}};
  EXPECT_EQ(req.body, expected.dump());
  EXPECT_EQ(req.body.find("temperature"), std::string::npos);

  auto start = logs.find(log::Level::Info, "Calling chat completions API for meeting recap");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("transcript_len"), "15");
  EXPECT_FALSE(logs.any_text_contains("sk-secret-key"));
}

TEST_F(CloudRecap, ModelDecidesTheTemperatureMember) {
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, R"("model":"gpt-4o-mini"})"},
      {"gpt-4o-mini", R"("model":"gpt-4o-mini"})"},
      {"GPT-4o-mini", R"("model":"GPT-4o-mini","temperature":0.2})"},
      {"gpt-4.1", R"("model":"gpt-4.1","temperature":0.2})"},
  };
  for (const auto& [model, tail] : cases) {
    server.clear_requests();
    ASSERT_TRUE(direct(std::nullopt, std::nullopt, model));
    EXPECT_THAT(server.requests()[0].body, ::testing::EndsWith(tail)) << model.value_or("(none)");
  }
}

TEST_F(CloudRecap, AzureRouteUsesTheDeploymentAddressAndTheKeyHeader) {
  server.on("POST", "/openai/deployments/team chat/v2/chat/completions", ScriptedResponse::json(200, kAnswer));
  server.on("POST", "/openai/deployments/gpt-4o-mini/chat/completions", ScriptedResponse::json(200, kAnswer));
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));

  ASSERT_TRUE(direct(server.base_url() + "///", "team chat/v2", "gpt-4.1"));
  auto req = server.requests().back();
  // The deployment name is one encoded path segment.
  EXPECT_EQ(req.target,
            "/openai/deployments/team%20chat%2Fv2/chat/completions?api-version=2025-04-01-preview");
  EXPECT_EQ(req.header("api-key"), "sk-secret-key");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);

  // Without a deployment the endpoint is no Azure resource: a self-hosted or OpenAI-
  // compatible server, spoken to in the OpenAI form with the model from the settings.
  for (std::optional<std::string> deployment : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(direct(server.base_url(), deployment, "gpt-4.1"));
    req = server.requests().back();
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-key");
    EXPECT_EQ(req.header("api-key"), std::nullopt);
    EXPECT_THAT(req.body, HasSubstr(R"("model":"gpt-4.1")"));
  }

  // A present but empty endpoint selects the public route.
  ASSERT_TRUE(direct(std::string("")));
  req = server.requests().back();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-key");
}

// The transcript of a request's user message.
std::string sent_transcript_of(const std::string& body) {
  const std::string user = nlohmann::json::parse(body)["messages"][1]["content"];
  const auto begin = user.find("--- TRANSCRIPT ---\n");
  if (begin == std::string::npos) return "";
  return user.substr(begin + 19, user.size() - begin - 19 - std::string("\n--- END ---").size());
}

// A chat service that reads what it is sent, as the fake llama-cli's "echo" answer does:
// each "TODO <words>." of a transcript as an action item, a key point per request, and for
// the parts' notes the summary "Whole meeting from <n> notes."; a transcript of more than
// `context_chars` characters is refused as longer than the model's context.
ScriptedResponse echo_chat(const test::RecordedRequest& req, std::size_t context_chars) {
  const std::string user = nlohmann::json::parse(req.body)["messages"][1]["content"];
  nlohmann::json recap = {{"key_points", nlohmann::json::array()}, {"action_items", nlohmann::json::array()}};
  const std::string transcript = sent_transcript_of(req.body);
  if (transcript.empty()) {
    std::size_t notes = 0;
    for (std::size_t at = user.find("\nPart"); at != std::string::npos; at = user.find("\nPart", at + 1)) ++notes;
    recap["summary"] = fmt::format("Whole meeting from {} notes.", notes);
  } else {
    if (text::char_count(transcript) > context_chars) {
      return ScriptedResponse::json(
          400, R"({"error":{"code":"context_length_exceeded","message":"This model's maximum context length is 4096 tokens."}})");
    }
    recap["summary"] = "A part.";
    recap["key_points"].push_back(transcript.substr(1, 5));
    for (std::size_t at = transcript.find("TODO "); at != std::string::npos; at = transcript.find("TODO ", at + 1)) {
      recap["action_items"].push_back(transcript.substr(at + 5, transcript.find('.', at) - at - 5));
    }
  }
  const nlohmann::json answer = {{"choices", {{{"finish_reason", "stop"}, {"message", {{"content", recap.dump()}}}}}}};
  return ScriptedResponse::json(200, answer.dump());
}

// A prepared transcript of at most one part's characters goes whole in one request, as it
// always did; a longer one goes in parts of whole characters, together every character.
TEST_F(CloudRecap, ATranscriptLongerThanAPartIsSentInPartsNeverCut) {
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  const std::string exact(48'000, 'a');
  ASSERT_TRUE(direct(std::nullopt, std::nullopt, std::nullopt, exact));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(sent_transcript_of(server.requests().back().body), exact);

  std::string wide;
  for (int i = 0; i < 48'010; ++i) wide += "ü";
  for (const std::string& transcript : {exact + "b", wide}) {
    server.clear_requests();
    ASSERT_TRUE(direct(std::nullopt, std::nullopt, std::nullopt, transcript));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u) << "two parts and the summary of both";
    std::string sent;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string part = sent_transcript_of(requests[i].body);
      EXPECT_LE(text::char_count(part), 48'000u);
      EXPECT_TRUE(records::is_valid_utf8(part));
      sent += part;
    }
    EXPECT_THAT(requests[2].body, HasSubstr("--- PART NOTES ---"));
    // The one word cut between the parts comes back with a space at the cut.
    std::erase(sent, ' ');
    EXPECT_EQ(sent, transcript);
  }
}

// A meeting longer than a part is recapped request by request over its segments and the
// parts joined: each part whole lines with their times, the summary from a combine request,
// every action item once, the end of the meeting's too. A part the service refuses as
// longer than its model's context is cut again, not given up.
TEST_F(CloudRecap, AMeetingLongerThanAPartIsRecappedInPartsAndJoined) {
  const test::LongMeeting m = test::long_meeting(120);
  for (const std::size_t context_chars : {std::size_t{100'000}, std::size_t{1'500}}) {
    SCOPED_TRACE(context_chars);
    server.clear_requests();
    server.handle("POST", "/v1/chat/completions",
                  [context_chars](const test::RecordedRequest& req) { return echo_chat(req, context_chars); });
    options.part_chars = 4'000;
    auto r = recap_openai_direct("sk-secret-key", std::nullopt, std::nullopt, std::nullopt, m.text, m.segments,
                                 PersonaId::General, options);
    ASSERT_TRUE(r) << r.error().message();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);
    std::string sent;
    std::size_t parts = 0;
    for (const auto& req : requests) {
      // The request is the recap request it always was, with a part for the transcript.
      const auto body = nlohmann::json::parse(req.body);
      EXPECT_EQ(body["max_completion_tokens"], 16000);
      EXPECT_EQ(body["model"], "gpt-4o-mini");
      EXPECT_EQ(body["messages"][0]["content"], persona::persona_by_id(PersonaId::General).system_prompt);
      const std::string part = sent_transcript_of(req.body);
      if (part.empty() || text::char_count(part) > context_chars) continue;
      EXPECT_LE(text::char_count(part), 4'000u);
      EXPECT_EQ(part[0], '[') << "a part starts with a line and its times";
      sent += (sent.empty() ? "" : "\n") + part;
      ++parts;
    }
    EXPECT_EQ(sent, format_transcript_for_llm(m.text, m.segments));
    // The parts the service found too long leave smaller parts whose notes are combined
    // in rounds that fit too: the last combines the rounds' summaries.
    if (context_chars > 4'000) {
      EXPECT_EQ(r->summary, fmt::format("Whole meeting from {} notes.", parts));
    } else {
      EXPECT_THAT(r->summary.value_or(""), StartsWith("Whole meeting from "));
      EXPECT_THAT(requests.back().body, HasSubstr("Parts 1 to "));
    }
    EXPECT_EQ(r->action_items, m.action_items);
    EXPECT_EQ(r->key_points.size(), parts);
  }
}

TEST_F(CloudRecap, AMissingPartReachesTheModelAsANoteNotAsSpeech) {
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  const std::string marker =
      "\u26A0\uFE0F [Transcription missing 5:00\u20139:00 \u2014 chunk 2 could not be transcribed: whisper-cli exited "
      "with exit code: 1]";
  ASSERT_TRUE(direct(std::nullopt, std::nullopt, std::nullopt, "We ship Friday. " + marker + " Then we test."));
  const auto body = nlohmann::json::parse(server.requests().back().body);
  const std::string user = body["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("We ship Friday.\n(The recording from 5:00\u20139:00 is missing here: it could not be "
                              "transcribed.)\nThen we test."));
  EXPECT_EQ(user.find("could not be transcribed:"), std::string::npos) << user;
}

TEST_F(CloudRecap, TransientStatusesAreRetriedAfterTwoAndFourSeconds) {
  test::LogCapture logs;
  server.script("POST", "/v1/chat/completions",
                {ScriptedResponse::json(503, "{}"), ScriptedResponse::json(429, "{}"), ScriptedResponse::json(200, kAnswer)});
  auto r = direct();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_THAT(waits, ElementsAre(2000ms, 4000ms));
  auto transient = logs.find(log::Level::Warn, "Transient API error, will retry");
  ASSERT_EQ(transient.size(), 2u);
  EXPECT_EQ(transient[0].field("status"), "503");
  EXPECT_EQ(transient[1].field("attempt"), "1");
  auto retry = logs.find(log::Level::Warn, "Retrying chat completions API call");
  ASSERT_EQ(retry.size(), 2u);
  EXPECT_EQ(retry[0].field("attempt"), "1");
  EXPECT_EQ(retry[0].field("delay"), "2s");
}

TEST_F(CloudRecap, ThreeTransientFailuresCountOneBreakerFailure) {
  server.script("POST", "/v1/chat/completions", {ScriptedResponse::json(502, "{}"), ScriptedResponse::json(500, "{}")});
  auto r = direct();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: Chat completions API failed after 3 attempts: OpenAI API returned 500 "
            "Internal Server Error: {}");
  EXPECT_EQ(breaker.consecutive_failures(), 1u);
  EXPECT_EQ(server.request_count(), 3u);

  // Connection failures are transient on the direct route too.
  options.openai_chat_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/v1/chat/completions";
  waits.clear();
  r = direct();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("Summary generation failed: Chat completions API failed after 3 attempts: API request failed: "));
  EXPECT_THAT(waits, ElementsAre(2000ms, 4000ms));
  EXPECT_EQ(breaker.consecutive_failures(), 2u);
}

TEST_F(CloudRecap, PermanentFailuresEndTheCallWithoutABreakerOutcome) {
  breaker.record_failure();
  struct Case {
    ScriptedResponse response;
    std::string message;
  };
  const Case cases[] = {
      // The service's reason follows the status: its own message when it sends one, else the
      // start of its body.
      {ScriptedResponse::json(501, std::string(400, 'x')),
       "Summary generation failed: OpenAI API returned 501 Not Implemented: " + std::string(200, 'x')},
      {ScriptedResponse::json(401, R"({"error":"bad key"})"), "Summary generation failed: OpenAI API returned 401 Unauthorized: bad key"},
      {ScriptedResponse::json(400, R"x({"error":{"code":400,"message":"request (3904 tokens) exceeds the available context size (1024 tokens)","type":"exceed_context_size_error"}})x"),
       "Summary generation failed: OpenAI API returned 400 Bad Request: request (3904 tokens) exceeds the available "
       "context size (1024 tokens)"},
      {ScriptedResponse::text(403, ""), "Summary generation failed: OpenAI API returned 403 Forbidden"},
      {ScriptedResponse::text(200, "<html>gateway</html>"),
       "Summary generation failed: Failed to parse API response: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    server.clear_requests();
    waits.clear();
    server.on("POST", "/v1/chat/completions", c.response);
    auto r = direct();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(breaker.consecutive_failures(), 1u);
    if (c.response.status == 501) {
      auto events = logs.find(log::Level::Error, "OpenAI API error");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("status"), "501");
      EXPECT_EQ(events[0].field("body"), std::string(300, 'x'));
    }
  }

  // The proxy route gives the service's reason the same way.
  server.on("POST", "/api/recap", ScriptedResponse::json(413, R"({"error":{"message":"transcript too long"}})"));
  auto refused = proxy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Summary generation failed: Proxy returned 413 Payload Too Large: transcript too long");

  // A JSON answer that is no usable recap follows a recorded success.
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, R"({"error":{"message":"quota"}})"));
  auto r = direct();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Summary generation failed: API error: quota");
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
}

TEST_F(CloudRecap, OpenBreakerRefusesBeforeAnyRequest) {
  for (int i = 0; i < 3; ++i) breaker.record_failure();
  clock.now += 15;
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  auto r = direct();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: recap circuit breaker is open (3 consecutive failures). Retry in 45s to avoid "
            "wasting API budget.");
  r = proxy();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("recap circuit breaker is open"));
  EXPECT_EQ(server.request_count(), 0u);

  // After the cool-down one probe goes through and its success closes the breaker.
  clock.now += 60;
  ASSERT_TRUE(direct());
  EXPECT_EQ(breaker.consecutive_failures(), 0u);
}

TEST_F(CloudRecap, DirectTimeoutsAreRetriedProxyTimeoutsAreNot) {
  ScriptedResponse slow = ScriptedResponse::json(200, kAnswer);
  slow.delay = 400ms;
  server.on("POST", "/v1/chat/completions", slow);
  server.on("POST", "/api/recap", slow);
  options.direct_timeout = 100ms;
  options.proxy_timeout = 100ms;

  auto r = direct();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Chat completions API failed after 3 attempts: API request failed: "));
  EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), 3u);
  EXPECT_EQ(breaker.consecutive_failures(), 1u);

  test::LogCapture logs;
  waits.clear();
  r = proxy();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Summary generation failed: Proxy request failed: "));
  EXPECT_EQ(server.requests_to("/api/recap").size(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(breaker.consecutive_failures(), 1u) << "no breaker outcome";
  auto events = logs.find(log::Level::Warn, "Proxy request error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("is_timeout"), "true");
}

TEST_F(CloudRecap, ProxyRouteSendsTheTokensToTheRecapPath) {
  test::LogCapture logs;
  server.on("POST", "/api/recap", ScriptedResponse::json(200, kAnswer));
  auto r = proxy();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->persona, "Sales");
  auto req = server.requests().back();
  EXPECT_EQ(req.path, "/api/recap");
  EXPECT_EQ(req.header("x-ostrevin-app-token"), "app-token-1");
  EXPECT_EQ(req.header("Authorization"), "Bearer acct-token");
  const auto body = nlohmann::json::parse(req.body);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["max_completion_tokens"], 16000);
  EXPECT_EQ(body["messages"][0]["content"], persona::persona_by_id(PersonaId::Sales).system_prompt);
  auto start = logs.find(log::Level::Info, "Calling Ostrevin proxy for meeting recap");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("proxy_base"), server.base_url());
  EXPECT_FALSE(logs.any_text_contains("app-token-1"));
  EXPECT_FALSE(logs.any_text_contains("acct-token"));

  ASSERT_TRUE(proxy(std::nullopt));
  req = server.requests().back();
  EXPECT_EQ(req.header("x-ostrevin-app-token"), "app-token-1");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
}

TEST_F(CloudRecap, ProxyRetriesWaitFiveAndTenSeconds) {
  server.script("POST", "/api/recap", {ScriptedResponse::json(504, "{}")});
  auto r = proxy();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: Proxy recap failed after 3 attempts: Proxy returned 504 Gateway Timeout: {}");
  EXPECT_THAT(waits, ElementsAre(5000ms, 10000ms));
  EXPECT_EQ(breaker.consecutive_failures(), 1u);

  // A refused connection is retried and logged per attempt.
  test::LogCapture logs;
  waits.clear();
  ::setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(test::unused_loopback_port())).c_str(), 1);
  r = recap_via_proxy(std::nullopt, std::string("acct"), "text", {}, "app", PersonaId::General, options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("Summary generation failed: Proxy recap failed after 3 attempts: Proxy request failed: "));
  EXPECT_THAT(waits, ElementsAre(5000ms, 10000ms));
  auto events = logs.find(log::Level::Warn, "Proxy request error");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].field("is_connect"), "true");
}

TEST_F(CloudRecap, ProxyBaseLosesOnlyTrailingApiSegments) {
  server.on("POST", "/api/recap", ScriptedResponse::json(200, kAnswer));
  server.on("POST", "/api//api/recap", ScriptedResponse::json(200, kAnswer));
  const std::pair<std::string, std::string> cases[] = {
      {"", "/api/recap"}, {"/api", "/api/recap"}, {"/api/api", "/api/recap"}, {"/api/", "/api//api/recap"}};
  for (const auto& [suffix, path] : cases) {
    ::setenv("OSTREVIN_API_BASE", (server.base_url() + suffix).c_str(), 1);
    ASSERT_TRUE(recap_via_proxy(std::nullopt, std::string("a"), "t", {}, "app", PersonaId::General, options)) << suffix;
    EXPECT_EQ(server.requests().back().target, path) << suffix;
  }
}

TEST_F(CloudRecap, FullProcessingChoosesTheRouteFromTheCredentials) {
  server.on("POST", "/api/recap", ScriptedResponse::json(200, kAnswer));
  server.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kAnswer));
  ::setenv("OSTREVIN_API_BASE", server.base_url().c_str(), 1);

  CloudRecapInputs both;
  both.app_token = "app";
  both.key = "sk-own";
  both.account_token = "acct";
  both.transcript_text = "We ship Friday.";
  ASSERT_TRUE(generate_cloud_recap(both, options));
  auto req = server.requests().back();
  EXPECT_EQ(req.path, "/api/recap");
  EXPECT_EQ(req.header("Authorization"), "Bearer acct");

  CloudRecapInputs no_account = both;
  no_account.account_token.reset();
  auto r = generate_cloud_recap(no_account, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Summary generation failed: Cloud recap requires a linked Tallywick account");

  CloudRecapInputs own_key = both;
  own_key.app_token.reset();
  ASSERT_TRUE(generate_cloud_recap(own_key, options));
  req = server.requests().back();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-own");

  CloudRecapInputs none = own_key;
  none.key.reset();
  r = generate_cloud_recap(none, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Summary generation failed: No credentials available for LLM recap");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CloudRecap, ProxyRouteFollowsNoRedirect) {
  FakeHttpServer elsewhere;  // another origin that would answer the recap
  elsewhere.on("POST", "/api/recap", ScriptedResponse::json(200, kAnswer));
  server.on("POST", "/api/recap", ScriptedResponse::redirect(308, elsewhere.url("/api/recap")));
  auto r = proxy();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("308"));
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The program's quit ends a request still waiting for its answer, with no outcome on the
// breaker and no attempt after it. The quit is for good: this test's process ends after it.
TEST_F(CloudRecap, AQuitEndsARequestUnderWay) {
  ScriptedResponse slow = ScriptedResponse::json(200, kAnswer);
  slow.delay = std::chrono::seconds(8);
  server.on("POST", "/v1/chat/completions", slow);
  breaker.record_failure();
  auto call = std::async(std::launch::async, [&] { return direct(); });
  while (server.request_count() == 0) std::this_thread::sleep_for(10ms);
  common::request_quit();
  ASSERT_EQ(call.wait_for(4s), std::future_status::ready) << "the transfer is ended, not waited for";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, records::SummaryError::Kind::Cancelled);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(breaker.consecutive_failures(), 1u);
}

}  // namespace
}  // namespace tw::summary
