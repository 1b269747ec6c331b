// The Ask AI commands through the harness: an extractive answer without a model and what it
// names as missing, a cloud model on a loopback chat-completions service (the request's
// passages and earlier turns), the real llama-cli on its generated model and the local
// prompt the fake tool records, the refusals that store nothing, one question at a time,
// the quit, and the conversation's read, clear and cascade with its meeting.
#include "common/quit.hpp"
#include "fakes/http/fake_http_server.hpp"
#include "fakes/service/fake_service.hpp"
#include "pipeline/steps.hpp"
#include "platform/process/process.hpp"
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/transcripts.hpp"
#include "summary/local_llm.hpp"
#include "support/command_harness.hpp"
#include "support/hour_transcript.hpp"
#include "support/llama_cli.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using records::SummaryMode;
using records::TranscriptSegment;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Lines of the hour that the budget questions find; everything else talks of other things.
const std::vector<TranscriptSegment> kBudgetLines = {
    {1060.0, 1063.0, "The budget report ships on Friday.", "Ana", std::nullopt},
    {3130.0, 3133.0, "Friday works for the budget report, I checked.", "Ben", std::nullopt},
};
const std::string kPhi(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name);

class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // No account service is reachable.
    env.set("OSTREVIN_API_BASE", "http://127.0.0.1:9/api");
  }

  storage::Database& db() { return *h.state->db; }

  int64_t meeting(const std::optional<records::Transcript>& transcript) {
    auto id = storage::create_meeting(db(), "Planning", "2024-05-02T10:00:00Z");
    EXPECT_TRUE(id);
    if (transcript) {
      EXPECT_TRUE(storage::insert_transcript(
          db(), *id, {transcript->language, transcript->content, transcript->segments, transcript->source}));
    }
    return *id;
  }
  // A short meeting of three lines, one of them a notice of the program.
  int64_t short_meeting() {
    records::Transcript t;
    t.language = "en";
    t.source = "whisper-local:small";
    t.segments = {
        {3.0, 7.0, "Let us look at the launch plan.", "You", std::nullopt},
        {65.0, 69.0, "We ship the budget report on Friday.", "Ana", std::nullopt},
        {70.0, 75.0, "\u26A0\uFE0F [Low-confidence transcription \u2014 budget report, please verify against audio]",
         "Remote", std::nullopt},
        {80.0, 84.0, "Marketing needs the slides first.", "speaker_0", std::nullopt}};
    for (const auto& s : t.segments) t.content += s.text + " ";
    return meeting(t);
  }

  void update_settings(const std::function<void(records::AppSettings&)>& change) {
    auto s = storage::load_settings(db());
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(storage::save_settings(db(), *s));
  }
  // The own provider on the loopback service (its Azure-hosted form: the endpoint and a
  // deployment given).
  void use_cloud(const FakeHttpServer& server) {
    update_settings([&](records::AppSettings& s) {
      s.summary_mode = SummaryMode::LlmCloud;
      s.use_custom_provider = true;
      s.openai_api_key = "sk-test-0123456789abcdef";
      s.openai_endpoint = server.base_url();
      s.azure_chat_deployment = "gpt-4o-mini";
      s.cloud_chat_model = "gpt-4.1";
    });
  }
  // The fake tool in bin/ with the model file and the answer it prints; llm-local mode.
  void use_fake_llama(const std::string& answer, int sleep_ms = 0) {
    const fs::path bin = h.data_dir() / "bin";
    fs::copy_file(FAKE_LLAMA_CLI, bin / "llama-cli", fs::copy_options::overwrite_existing);
    std::ofstream(h.data_dir() / "models" / kPhi) << "m";
    std::ofstream(bin / "llama_stdout.txt") << answer;
    if (sleep_ms > 0) std::ofstream(bin / "llama_sleep_ms") << sleep_ms;
    update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmLocal; });
  }

  // Rows of chat_messages, read on a connection of its own: {question, answer, source, model}.
  std::vector<std::vector<std::string>> rows(std::optional<int64_t> meeting_id = std::nullopt) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open((h.data_dir() / "tallywick.db").c_str(), &conn), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT question, answer, source, ifnull(model, '(null)') FROM chat_messages" +
                            (meeting_id ? " WHERE meeting_id = " + std::to_string(*meeting_id) : std::string()) +
                            " ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < 4; ++c) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }

  nlohmann::json ask(int64_t id, const std::string& question) {
    return h.ok("ask_meeting_chat", {{"meetingId", id}, {"question", question}});
  }

  ScopedEnv env;
  CommandHarness h;
};

// The messages of a recorded chat-completion request.
nlohmann::json messages_of(const RecordedRequest& r) { return nlohmann::json::parse(r.body)["messages"]; }

std::string chat_answer(const std::string& content, const std::string& model = "gpt-4.1-2025-04-14") {
  return nlohmann::json({{"model", model}, {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}})
      .dump();
}

constexpr const char* kAzurePath = "/openai/deployments/gpt-4o-mini/chat/completions";

TEST_F(ChatCommands, commands_chat_without_a_model_quotes_the_best_passages_with_times_and_speakers) {
  const int64_t id = short_meeting();
  // A new library is in the rule-based mode.
  const auto turn = ask(id, "  When does the budget report ship?  ");
  EXPECT_EQ(turn["question"], "When does the budget report ship?");
  EXPECT_EQ(turn["answer"],
            "Summary Mode is Rule-Based: no language model answers here, so here are the passages of the transcript "
            "that best match your question, quoted as they were said:\n\n"
            "[01:05] Ana: \u201CWe ship the budget report on Friday.\u201D");
  EXPECT_EQ(turn.size(), 3u);
  // The stored turn says what answered; no model did.
  EXPECT_EQ(rows(id), (std::vector<std::vector<std::string>>{
                          {"When does the budget report ship?", turn["answer"], "extractive", "(null)"}}));
  EXPECT_EQ(h.ok("get_meeting_chat", {{"meetingId", id}}), nlohmann::json::array({turn}));

  // Words nobody said: nothing to quote, and the answer says so.
  const auto none = ask(id, "Who owns the warehouse lease?");
  EXPECT_EQ(none["answer"],
            "Summary Mode is Rule-Based: no language model answers here, and no passage of the transcript uses the "
            "words of your question, so there is nothing to quote. Ask with words the speakers used.");
}

// A mode whose model is missing answers by quotes too, first naming what is missing in the
// recap's own words.
TEST_F(ChatCommands, commands_chat_without_a_model_names_what_is_missing) {
  const int64_t id = short_meeting();
  struct Case {
    const char* what;
    std::function<void(records::AppSettings&)> settings;
    std::string lead;
  };
  const std::string phi_path = (h.data_dir() / "models" / kPhi).string();
  fs::copy_file(FAKE_LLAMA_CLI, h.data_dir() / "bin" / "llama-cli");
  const std::vector<Case> cases = {
      {"the local model's file", [](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmLocal; },
       "Local LLM model not found: " + phi_path + ". Download it from Settings \u2192 Local AI."},
      {"the own provider's key",
       [](records::AppSettings& s) {
         s.summary_mode = SummaryMode::LlmCloud;
         s.use_custom_provider = true;
         s.openai_api_key.reset();
       },
       std::string(pipeline::kNoCloudCredentialsMessage)},
      {"the account of the maker's service",
       [](records::AppSettings& s) {
         s.summary_mode = SummaryMode::LlmCloud;
         s.use_custom_provider = false;
       },
       std::string(pipeline::kSignInForCloudMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    update_settings(c.settings);
    const auto turn = ask(id, "When does the budget report ship?");
    EXPECT_EQ(turn["answer"], c.lead +
                                  " No language model is set up, so here are the passages of the transcript that best "
                                  "match your question, quoted as they were said:\n\n"
                                  "[01:05] Ana: \u201CWe ship the budget report on Friday.\u201D");
  }
  for (const auto& row : rows(id)) EXPECT_EQ(row[2], "extractive");
}

// A transcript of an hour is more than the cloud model is sent: the lines that bear on the
// question are, from wherever they are, in time order with their times and speakers, and the
// earlier turns of the conversation come as the messages before the question.
TEST_F(ChatCommands, commands_chat_with_a_cloud_model_sends_the_passages_and_the_earlier_turns) {
  FakeHttpServer server;
  use_cloud(server);
  const records::Transcript hour = hour_transcript(kBudgetLines);
  const int64_t id = meeting(hour);
  server.script("POST", kAzurePath,
                {ScriptedResponse::json(200, chat_answer("The budget report ships on Friday.")),
                 ScriptedResponse::json(200, chat_answer("Ben confirmed it at [52:10].")),
                 ScriptedResponse::json(400, R"({"error":{"message":"quota used up"}})")});

  const auto first = ask(id, "When does the budget report ship?");
  // The model named no time: the answer names the best-matching lines'.
  EXPECT_EQ(first["answer"], "The budget report ships on Friday.\n\nSources: 17:40, 52:10");
  ASSERT_EQ(server.requests_to(kAzurePath).size(), 1u);
  const RecordedRequest req = server.requests_to(kAzurePath)[0];
  EXPECT_EQ(req.header("api-key"), "sk-test-0123456789abcdef");
  const auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["model"], "gpt-4.1");
  const nlohmann::json sent = body["messages"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[1], nlohmann::json({{"content", "When does the budget report ship?"}, {"role", "user"}}));
  const std::string system = sent[0]["content"];
  EXPECT_THAT(system, HasSubstr("[17:40] Ana: The budget report ships on Friday."));
  EXPECT_THAT(system, HasSubstr("[52:10] Ben: Friday works for the budget report, I checked."));
  // Each with the line before and after it, in time order.
  EXPECT_THAT(system, HasSubstr("[17:36] "));
  EXPECT_THAT(system, HasSubstr("[17:42] "));
  EXPECT_THAT(system, HasSubstr("[52:06] "));
  EXPECT_THAT(system, HasSubstr("[52:12] "));
  EXPECT_LT(system.find("[17:40]"), system.find("[52:10]"));
  // Not the whole hour: within the cloud recap's 48,000 characters, and gaps marked.
  EXPECT_LT(system.size(), 50'000u);
  EXPECT_THAT(system, HasSubstr("\n\u2026\n"));
  EXPECT_THAT(system, HasSubstr("too long to give whole"));
  std::size_t hour_bytes = 0;
  for (const auto& s : hour.segments) hour_bytes += s.text.size() + 20;
  EXPECT_GT(hour_bytes, 60'000u) << "the hour is longer than what is sent";

  // A follow-up without words of its own is given the lines of the question before it, after
  // the conversation so far.
  const auto second = ask(id, "And who confirmed it?");
  EXPECT_EQ(second["answer"], "Ben confirmed it at [52:10].") << "a model that names its times gets no Sources line";
  const auto second_sent = messages_of(server.requests_to(kAzurePath)[1]);
  ASSERT_EQ(second_sent.size(), 4u);
  EXPECT_THAT(second_sent[0]["content"].get<std::string>(), HasSubstr("[52:10] Ben: Friday works"));
  EXPECT_EQ(second_sent[1], nlohmann::json({{"content", "When does the budget report ship?"}, {"role", "user"}}));
  EXPECT_EQ(second_sent[2], nlohmann::json({{"content", first["answer"]}, {"role", "assistant"}}));
  EXPECT_EQ(second_sent[3], nlohmann::json({{"content", "And who confirmed it?"}, {"role", "user"}}));

  // The service's refusal is the answer; nothing is stored.
  EXPECT_EQ(h.err("ask_meeting_chat", {{"meetingId", id}, {"question", "Anything else on the budget?"}}),
            "Ask AI failed: OpenAI API returned 400 Bad Request: quota used up");
  const auto stored = rows(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (std::vector<std::string>{"When does the budget report ship?", first["answer"], "cloud",
                                                 "gpt-4.1-2025-04-14"}));
  EXPECT_EQ(stored[1][2], "cloud");
}

// Without the own provider the maker's service answers, for the signed-in account, as it
// makes the recap: the application token and the account's token go with the request.
TEST_F(ChatCommands, commands_chat_through_the_makers_service_for_the_signed_in_account) {
  FakeService service;
  env.set("OSTREVIN_API_BASE", service.api_base());
  service.add_account("ana@example.com", "correct horse");
  ASSERT_TRUE(h.call("link_account", {{"email", "ana@example.com"}, {"password", "correct horse"}}));
  update_settings([](records::AppSettings& s) {
    s.summary_mode = SummaryMode::LlmCloud;
    s.use_custom_provider = false;
  });
  service.script("POST", "/api/recap", {ScriptedResponse::json(200, chat_answer("On Friday, at [01:05].", ""))});
  const int64_t id = short_meeting();
  EXPECT_EQ(ask(id, "When does the budget report ship?")["answer"], "On Friday, at [01:05].");
  const auto sent = service.requests_to("/api/recap");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].header("x-ostrevin-app-token"));
  EXPECT_THAT(sent[0].header("Authorization").value_or(""), StartsWith("Bearer "));
  EXPECT_FALSE(nlohmann::json::parse(sent[0].body).contains("model")) << "the service chooses its model";
  EXPECT_THAT(messages_of(sent[0])[0]["content"].get<std::string>(),
              HasSubstr("This is the meeting's whole transcript.\n\n--- TRANSCRIPT ---\n"
                        "[00:03] You: Let us look at the launch plan.\n"
                        "[01:05] Ana: We ship the budget report on Friday.\n"
                        "[01:20] Speaker: Marketing needs the slides first.\n--- END ---"));
  EXPECT_EQ(rows(id), (std::vector<std::vector<std::string>>{
                          {"When does the budget report ship?", "On Friday, at [01:05].", "cloud-proxy", "(null)"}}));
}

// The real tool, as the local recap runs it, on the generated model: the prompt of an hour's
// transcript fits its context (the model reads a byte as a token), and the tool's answer is
// the turn.
TEST_F(ChatCommands, commands_chat_with_the_local_model_answers_through_the_real_llama_cli) {
  TW_REQUIRE_LLAMA_CLI();
  llama::install(h.data_dir() / "bin");
  llama::write_model(h.data_dir() / "models" / kPhi);
  update_settings([](records::AppSettings& s) {
    s.summary_mode = SummaryMode::LlmLocal;
    s.local_llm_model = records::LocalLlmModel::Phi4Mini;
  });
  const int64_t id = meeting(hour_transcript(kBudgetLines));
  for (const std::string question : {"When does the budget report ship?", "Who checked the budget report?"}) {
    SCOPED_TRACE(question);
    const auto turn = ask(id, question);
    // Whatever the prompt, the generated model answers its recap text, which names no time.
    EXPECT_EQ(turn["answer"], std::string(llama::kGeneratedRecap) + "\n\nSources: 17:40, 52:10");
  }
  const auto stored = rows(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1][2], "local");
  EXPECT_EQ(stored[1][3], kPhi);
}

// What the local tool is given: the model's template around the system text with the
// passages, the earlier turn and the question; an answer of at most 512 tokens; a prompt
// within the budget that fits the context; the prompt file readable by this user only.
TEST_F(ChatCommands, commands_chat_local_prompt_holds_the_template_passages_and_turns) {
  use_fake_llama("The report ships on Friday. [end of text]");
  const int64_t id = meeting(hour_transcript(kBudgetLines));
  const auto first = ask(id, "When does the budget report ship?");
  EXPECT_EQ(first["answer"], "The report ships on Friday.\n\nSources: 17:40, 52:10");
  ask(id, "Who checked the budget report?");

  const fs::path bin = h.data_dir() / "bin";
  std::ifstream in(bin / "llama_prompt.txt", std::ios::binary);
  const std::string prompt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(prompt, StartsWith("<|system|>\nYou answer questions about one meeting"));
  EXPECT_THAT(prompt, HasSubstr("[17:40] Ana: The budget report ships on Friday."));
  EXPECT_THAT(prompt, HasSubstr("[52:10] Ben: Friday works for the budget report, I checked."));
  EXPECT_THAT(prompt, HasSubstr("<|end|>\n<|user|>\nWhen does the budget report ship?<|end|>\n<|assistant|>\n" +
                                first["answer"].get<std::string>() + "<|end|>\n"));
  EXPECT_THAT(prompt, ::testing::EndsWith("<|user|>\nWho checked the budget report?<|end|>\n<|assistant|>\n"));
  // The tool's context is 8,192 tokens, 512 of them for the answer; a byte is a token at worst.
  EXPECT_LT(prompt.size(), 8192u - 512u);
  std::ifstream argv_file(bin / "llama_argv.json");
  const auto argv = nlohmann::json::parse(argv_file);
  const auto n = std::find(argv.begin(), argv.end(), "-n");
  ASSERT_NE(n, argv.end());
  EXPECT_EQ(*(n + 1), "512");
  std::ifstream mode(bin / "llama_prompt_mode");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>()), "600");
  EXPECT_EQ(rows(id)[0][3], kPhi);
}

TEST_F(ChatCommands, commands_chat_refusals_are_whole_sentences_and_store_nothing) {
  const int64_t with_transcript = short_meeting();
  const int64_t without = meeting(std::nullopt);
  records::Transcript placeholder;
  placeholder.language = "en";
  placeholder.content = std::string(pipeline::kPlaceholderTranscript);
  placeholder.source = std::string(pipeline::kPlaceholderSource);
  const int64_t placeholder_only = meeting(placeholder);
  records::Transcript notices;
  notices.language = "en";
  notices.content = "\u26A0\uFE0F [Transcription missing 0:00\u20135:00 \u2014 chunk 1 could not be transcribed: timeout]";
  notices.segments = {{0, 300, notices.content, "Remote", std::nullopt}};
  notices.source = "whisper-local:small";
  const int64_t notices_only = meeting(notices);

  std::string longest;
  for (std::size_t i = 0; i < 2000; ++i) longest += "\u00E9";  // 2,000 characters, 4,000 bytes
  const std::string no_transcript = "This meeting has no transcript yet. Process it to make one, then ask about it.";
  const struct {
    const char* what;
    int64_t meeting;
    std::string question;
    std::string error;
  } cases[] = {
      {"an empty question", with_transcript, " \n\t ", "The question is empty. Type a question about this meeting."},
      {"a question over 2,000 characters", with_transcript, longest + "?",
       "The question is too long: at most 2,000 characters can be asked at once."},
      {"a meeting that does not exist", 4242, "Budget?", "Meeting 4242 does not exist: it may have been deleted."},
      {"a meeting without a transcript", without, "Budget?", no_transcript},
      {"a placeholder in place of a transcript", placeholder_only, "Budget?", no_transcript},
      {"a transcript of the program's notices only", notices_only, "Budget?", no_transcript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.err("ask_meeting_chat", {{"meetingId", c.meeting}, {"question", c.question}}), c.error);
  }
  EXPECT_TRUE(rows().empty());
  // 2,000 characters are asked.
  EXPECT_TRUE(h.call("ask_meeting_chat", {{"meetingId", with_transcript}, {"question", longest}}));
  EXPECT_EQ(h.err("get_meeting_chat", {{"meetingId", 4242}}), "Meeting 4242 does not exist: it may have been deleted.");
  EXPECT_EQ(h.err("clear_meeting_chat", {{"meetingId", 4242}}),
            "Meeting 4242 does not exist: it may have been deleted.");
}

// One question per meeting at a time: a second one is refused while the first is answered
// (another meeting's is not), and an answer whose meeting was deleted meanwhile is not stored.
TEST_F(ChatCommands, commands_chat_a_second_question_waits_and_a_deleted_meeting_keeps_no_answer) {
  use_fake_llama("Friday.", 1500);
  const int64_t id = meeting(hour_transcript(kBudgetLines));
  const int64_t other = short_meeting();
  const fs::path started = h.data_dir() / "bin" / "llama_argv.json";
  auto first = std::async(std::launch::async, [&] { return h.call("ask_meeting_chat", {{"meetingId", id}, {"question", "Budget?"}}); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.err("ask_meeting_chat", {{"meetingId", id}, {"question", "And the report?"}}),
            "An answer about this meeting is still being written. Wait for it, then ask again.");
  ASSERT_TRUE(first.get());
  EXPECT_EQ(rows(id).size(), 1u);

  fs::remove(started);
  auto late = std::async(std::launch::async, [&] { return h.call("ask_meeting_chat", {{"meetingId", other}, {"question", "Budget?"}}); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(h.call("delete_meeting", {{"id", other}}));
  const auto answer = late.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The meeting was deleted while its answer was being written, so the answer was not stored.");
  EXPECT_TRUE(rows(other).empty());
}

TEST_F(ChatCommands, commands_chat_get_and_clear_round_trip_and_the_turns_go_with_their_meeting) {
  const int64_t a = short_meeting();
  const int64_t b = short_meeting();
  const auto q1 = ask(a, "What about the launch plan?");
  const auto q2 = ask(a, "And the budget report?");
  ask(b, "Who needs the slides?");
  EXPECT_LT(q1["id"].get<int64_t>(), q2["id"].get<int64_t>());
  EXPECT_EQ(h.ok("get_meeting_chat", {{"meetingId", a}}), nlohmann::json::array({q1, q2}));

  EXPECT_EQ(h.ok("clear_meeting_chat", {{"meetingId", a}}), nullptr);
  EXPECT_EQ(h.ok("get_meeting_chat", {{"meetingId", a}}), nlohmann::json::array());
  EXPECT_EQ(h.ok("get_meeting_chat", {{"meetingId", b}}).size(), 1u) << "another meeting's conversation stays";

  ASSERT_TRUE(h.call("delete_meeting", {{"id", b}}));
  EXPECT_TRUE(rows(b).empty()) << "the delete takes the meeting's turns with it";
  EXPECT_TRUE(rows().empty());
}

TEST_F(ChatCommands, commands_chat_a_quit_ends_a_local_answer_at_once_and_stores_nothing) {
  use_fake_llama("Friday.", 60'000);
  const int64_t id = short_meeting();
  auto answer = std::async(std::launch::async, [&] { return h.call("ask_meeting_chat", {{"meetingId", id}, {"question", "Budget?"}}); });
  while (!fs::exists(h.data_dir() / "bin" / "llama_argv.json")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The program's quit, as the shell makes it: the signal, then every child ended. It is for
  // good: this test's process ends after it.
  platform::end_all_children();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the tool is ended, not waited for";
  const auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ask AI cancelled: the program is quitting");
  EXPECT_TRUE(rows().empty());
}

TEST_F(ChatCommands, commands_chat_a_quit_ends_a_cloud_request_under_way_and_stores_nothing) {
  FakeHttpServer server;
  use_cloud(server);
  ScriptedResponse slow = ScriptedResponse::json(200, chat_answer("Friday."));
  slow.delay = std::chrono::seconds(15);
  server.on("POST", kAzurePath, slow);
  const int64_t id = short_meeting();
  auto answer = std::async(std::launch::async, [&] { return h.call("ask_meeting_chat", {{"meetingId", id}, {"question", "Budget?"}}); });
  while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  common::request_quit();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the transfer is ended, not waited for";
  const auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ask AI cancelled: the program is quitting");
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace tw::test
