// Recap regeneration and the cloud transcription flow against the loopback service and
// cloud doubles: the credential and sign-in matrices, the restore of a failed
// regeneration, the transactional recap replace, the source labels, the diarised upload's
// retries and breaker, the chunked proxy transcription, and the per-meeting run guard.
#include "pipeline/flows.hpp"
#include "pipeline/steps.hpp"
#include "fakes/service/fake_service.hpp"
#include "pipeline/flow_fixture.hpp"
#include "platform/proxy/system_proxy_source.hpp"
#include "storage/action_items.hpp"
#include "storage/sync_repo.hpp"
#include "storage/sync_tokens.hpp"
#include "storage/transcripts.hpp"
#include "support/diarization_library.hpp"
#include "support/foreign_audio.hpp"
#include "summary/local_llm.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sndfile.h>

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using records::SummaryMode;

const std::string kChatAnswer =
    R"({"choices":[{"finish_reason":"stop","message":{"content":"{\"summary\":\"Budget review for the quarter.\",)"
    R"(\"key_points\":[\"Launch Friday\"],\"action_items\":[\"[Dana] Send the deck\"],\"decisions\":[]}"}}]})";

// A verbose_json answer of the speech-to-text services: three spoken sentences.
std::string stt_answer(double offset = 0.0) {
  nlohmann::json segs = nlohmann::json::array();
  const std::vector<std::string> texts = {"We reviewed the launch plan.", "Marketing owns the announcement.",
                                          "Engineering ships on Friday."};
  for (std::size_t i = 0; i < texts.size(); ++i)
    segs.push_back({{"start", offset + i * 3.0}, {"end", offset + i * 3.0 + 3.0}, {"text", texts[i]}});
  return nlohmann::json({{"text", "We reviewed the launch plan. Marketing owns the announcement. Engineering ships on "
                                  "Friday."},
                         {"language", "en"},
                         {"segments", segs}})
      .dump();
}

std::string diarized_answer() {
  nlohmann::json segs = nlohmann::json::array();
  const std::vector<std::string> texts = {"We reviewed the launch plan.", "Marketing owns the announcement.",
                                          "Engineering ships on Friday."};
  for (std::size_t i = 0; i < texts.size(); ++i)
    segs.push_back({{"start", i * 3.0}, {"end", i * 3.0 + 3.0}, {"text", texts[i]}, {"speaker", i % 2 ? "B" : "A"}});
  return nlohmann::json({{"text", "We reviewed the launch plan. Marketing owns the announcement. Engineering ships on "
                                  "Friday."},
                         {"language", "en"},
                         {"segments", segs}})
      .dump();
}

// The public transcription endpoint as its reference documents it: whisper-1 answers
// "verbose_json" (segment timestamps only there), gpt-4o-transcribe and
// gpt-4o-mini-transcribe answer only "json", gpt-4o-transcribe-diarize answers
// "diarized_json", needs a chunking strategy above 30 s and refuses more than 1400 s; an
// upload over 25 MB, in a format other than WAV or FLAC (told by its bytes), or labelled
// other than what it holds is refused. Every upload's size and form are kept.
class DocumentedTranscriptionService {
 public:
  struct Upload {
    std::size_t bytes = 0;
    std::string form;  // "model response_format [chunking_strategy]"
    std::string file_name;
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::string content_type;
    double secs = 0.0;
  };
  // One speaker's turn of a conversation: who (0, 1, 2), when, and the words.
  struct Turn {
    int speaker = 0;
    double start = 0.0, end = 0.0;
    std::string text;
  };
  void serve(FakeHttpServer& server) {
    server.handle("POST", "/v1/audio/transcriptions", [this](const RecordedRequest& r) { return answer(r); });
  }
  // The diarising model then hears the conversation of `recording` (16 kHz mono samples):
  // it finds where an upload's first samples lie in it and answers the turns in that
  // stretch, on the upload's clock, each upload naming the speakers its own way.
  void hear(const std::vector<int16_t>* recording, std::vector<Turn> turns, fs::path scratch) {
    recording_ = recording;
    turns_ = std::move(turns);
    scratch_ = std::move(scratch);
  }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

 private:
  static std::string field(const RecordedRequest& r, std::string_view name) {
    const auto* part = r.part(name);
    return part ? part->content : std::string();
  }
  static ScriptedResponse refuse(int status, const std::string& message) {
    return ScriptedResponse::json(status, nlohmann::json({{"error", {{"message", message}}}}).dump());
  }
  ScriptedResponse answer(const RecordedRequest& r) {
    const auto* file = r.part("file");
    if (!file) return refuse(400, "file is required");
    const std::string model = field(r, "model"), format = field(r, "response_format");
    const std::string chunking = field(r, "chunking_strategy");
    const std::string& bytes = file->content;
    const bool wav = bytes.size() >= 44 && bytes.starts_with("RIFF") && bytes.compare(8, 4, "WAVE") == 0;
    // FLAC: "fLaC", then the stream-info block: rate (20 bits), channels - 1 (3 bits),
    // bits - 1 (5 bits), total frames (36 bits) from byte 18.
    const bool flac = bytes.size() >= 42 && bytes.starts_with("fLaC");
    auto byte = [&](std::size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
    uint32_t rate = 0;
    uint16_t channels = 0;
    double secs = 0.0;
    if (wav) {
      rate = u32_at(bytes, 24);
      channels = u16_at(bytes, 22);
      secs = static_cast<double>(bytes.size() - 44) / u32_at(bytes, 28);
    } else if (flac) {
      rate = static_cast<uint32_t>(byte(18) << 12 | byte(19) << 4 | byte(20) >> 4);
      channels = static_cast<uint16_t>(((byte(20) >> 1) & 7) + 1);
      const uint64_t frames = (byte(21) & 0x0F) << 32 | byte(22) << 24 | byte(23) << 16 | byte(24) << 8 | byte(25);
      secs = rate ? static_cast<double>(frames) / rate : 0.0;
    }
    Upload up{bytes.size(), model + " " + format + (chunking.empty() ? "" : " " + chunking), file->file_name,
              rate, channels, file->content_type, secs};
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      uploads_.push_back(up);
      count = uploads_.size();
    }
    if (bytes.size() > 25u * 1024 * 1024) return refuse(413, "Maximum content size limit (26214400) exceeded");
    if (!wav && !flac) return refuse(400, "Invalid file format. Supported formats: flac, wav");
    if (file->content_type != (wav ? "audio/wav" : "audio/flac"))
      return refuse(400, "file type does not match its content");
    const bool segment_times = r.part("timestamp_granularities[]") != nullptr;
    if (model == "whisper-1") {
      if (format != "verbose_json" || !chunking.empty()) return refuse(400, "unsupported form for whisper-1");
      return ScriptedResponse::json(200, stt_answer());
    }
    if (model == "gpt-4o-transcribe" || model == "gpt-4o-mini-transcribe") {
      if (format != "json" || segment_times || !chunking.empty())
        return refuse(400, "response_format '" + format + "' is not compatible with model '" + model + "'");
      return ScriptedResponse::json(
          200, nlohmann::json({{"text", fmt::format("Upload {} covered the launch plan and the budget.", count)}}).dump());
    }
    if (model == "gpt-4o-transcribe-diarize") {
      if (format != "diarized_json" || segment_times) return refuse(400, "unsupported form for the diarising model");
      if (secs > 30.0 && chunking != "auto")
        return refuse(400, "chunking_strategy is required for diarization models when the input exceeds 30 seconds");
      if (secs > 1400.0)
        return refuse(400, fmt::format("audio duration {} seconds is longer than 1400 seconds which is the maximum for "
                                       "this model",
                                       secs));
      if (recording_) return conversation_answer(bytes, flac, secs);
      nlohmann::json segs = nlohmann::json::array();
      const std::vector<std::string> texts = {"We reviewed the launch plan.", "Marketing owns the announcement.",
                                              "Engineering ships on Friday."};
      for (std::size_t i = 0; i < texts.size(); ++i)
        segs.push_back({{"type", "transcript.text.segment"}, {"id", fmt::format("seg_{}", i)}, {"start", i * 3.0},
                        {"end", i * 3.0 + 3.0}, {"text", texts[i]}, {"speaker", i % 2 ? "B" : "A"}});
      return ScriptedResponse::json(
          200, nlohmann::json({{"task", "transcribe"}, {"duration", secs}, {"text", "We reviewed the launch plan."},
                               {"segments", segs}})
                   .dump());
    }
    return refuse(400, "invalid model " + model);
  }

  // The upload's first samples, decoded.
  std::vector<int16_t> first_samples(const std::string& bytes, bool flac, std::size_t n) {
    std::vector<int16_t> out(n);
    if (!flac) {
      for (std::size_t i = 0; i < n && 44 + 2 * i + 1 < bytes.size(); ++i) out[i] = static_cast<int16_t>(u16_at(bytes, 44 + 2 * i));
      return out;
    }
    const auto path = scratch_ / fmt::format("heard_{}.flac", heard_++);
    write_file(path, bytes);
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf) {
      sf_readf_short(sf, out.data(), static_cast<sf_count_t>(n));
      sf_close(sf);
    }
    return out;
  }
  ScriptedResponse conversation_answer(const std::string& bytes, bool flac, double secs) {
    constexpr std::size_t kProbe = 64;
    const auto probe = first_samples(bytes, flac, kProbe);
    const auto& rec = *recording_;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i + kProbe <= rec.size() && !at; ++i)
      if (rec[i] == probe[0] && std::equal(probe.begin(), probe.end(), rec.begin() + static_cast<std::ptrdiff_t>(i))) at = i;
    if (!at) return refuse(400, "audio not from this conversation");
    const double from = static_cast<double>(*at) / 16000.0, to = from + secs;
    const std::size_t shift = diarized_++;
    nlohmann::json segs = nlohmann::json::array();
    std::string text;
    for (const auto& t : turns_) {
      if (t.end <= from || t.start >= to) continue;
      const std::string label(1, static_cast<char>('A' + (t.speaker + shift) % 3));
      segs.push_back({{"type", "transcript.text.segment"}, {"start", std::max(t.start, from) - from},
                      {"end", std::min(t.end, to) - from}, {"text", t.text}, {"speaker", label}});
      text += (text.empty() ? "" : " ") + t.text;
    }
    return ScriptedResponse::json(200, nlohmann::json({{"task", "transcribe"}, {"duration", secs}, {"text", text},
                                                       {"segments", segs}})
                                           .dump());
  }

  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
  const std::vector<int16_t>* recording_ = nullptr;
  std::vector<Turn> turns_;
  fs::path scratch_;
  std::size_t heard_ = 0, diarized_ = 0;
};

class PipelineCloudFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    f.env().set("OSTREVIN_API_BASE", service.api_base());
    options.stt.breaker = &stt_breaker;
    options.stt.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    options.stt.openai_origin = cloud.base_url();
    options.stt.timeout = 5s;
    options.stt.proxy.source = &no_system_proxy;
    options.diarized_timeout = 5s;
    options.recap.breaker = &recap_breaker;
    options.recap.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    options.recap.openai_chat_url = cloud.url("/v1/chat/completions");
    options.recap.proxy_options.source = &no_system_proxy;
    options.sidecar.search = {};
    // The cloud recap routes are what these flows are tested on; the rule-based mode,
    // the stored default, keeps its recap on the device.
    f.update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmCloud; });
  }
  void sign_in() {
    service.add_account("dana@example.com", "pw");
    auto [access, refresh] = service.issue_tokens("dana@example.com");
    ASSERT_TRUE(storage::set_sync_tokens(f.db(), access, refresh).has_value());
  }
  void install_local_llm() {
    fs::copy_file(FAKE_LLAMA_CLI, f.bin() / "llama-cli", fs::copy_options::overwrite_existing);
    write_file(f.models() / std::string(summary::local_model_spec(records::LocalLlmModel::Phi4Mini).file_name), "m");
    write_file(f.bin() / "llama_stdout.txt",
               R"({"summary":"Local recap of the budget review.","key_points":[],"action_items":[],"decisions":[],)"
               R"("open_questions":[]})");
  }
  // A meeting that was processed before: transcript, recap, one action item, "completed".
  int64_t processed_meeting(const std::string& title = "Meeting 2024-05-02 10:00") {
    const auto mixed = f.audio(fmt::format("done_{}.wav", ++count_));
    write_wav(mixed, 10.0, 3000);
    const int64_t id = f.add_meeting(mixed, title);
    records::TranscriptSegment seg{0, 5, "We reviewed the launch plan and the budget.", "You", std::nullopt};
    storage::NewTranscript t{"en", "We reviewed the launch plan and the budget.", {seg}, "smallen"};
    EXPECT_TRUE(storage::insert_transcript(f.db(), id, t).has_value());
    records::GeneratedRecap old;
    old.summary = "Old summary.";
    old.source = "rule-based";
    EXPECT_TRUE(storage::insert_recap(f.db(), id, old, "en").has_value());
    // An item the earlier recap made, which a new recap replaces.
    EXPECT_TRUE(storage::replace_meeting_action_items(f.db(), id, {{"Old item", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(storage::update_meeting_status(f.db(), id, "completed", std::nullopt).has_value());
    return id;
  }
  int64_t recorded_meeting(double secs = 30.0) {
    const auto mixed = f.audio(fmt::format("rec_{}.wav", ++count_));
    write_wav(mixed, secs, 3000);
    return f.add_meeting(mixed);
  }

  FlowFixture f;
  FakeService service;
  FakeHttpServer cloud;
  platform::FakeSystemProxySource no_system_proxy;
  circuit_breaker::CircuitBreaker stt_breaker{"transcription"};
  circuit_breaker::CircuitBreaker recap_breaker{"recap"};
  std::vector<std::chrono::milliseconds> waits;
  pipeline::FlowOptions options;
  int count_ = 0;
};

TEST_F(PipelineCloudFlows, pipeline_regenerate_credential_and_sign_in_matrix) {
  install_local_llm();
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  cloud.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatAnswer));
  struct Case {
    std::string name;
    SummaryMode mode;
    bool custom;
    std::optional<std::string> key;
    bool signed_in;
    std::string error_step;  // empty: succeeds
    std::string source;
  };
  const std::vector<Case> cases = {
      {"own provider without key", SummaryMode::LlmCloud, true, "", false, "validate_credentials", ""},
      {"own provider without key, local mode", SummaryMode::LlmLocal, true, "", false, "", "llm-local"},
      {"proxy without account", SummaryMode::LlmCloud, false, std::nullopt, false, "validate_sign_in", ""},
      {"rules mode without account stays on the device", SummaryMode::RuleBased, false, std::nullopt, false, "",
       "rule-based"},
      {"rules mode with an own key stays on the device", SummaryMode::RuleBased, true, "sk-own", false, "", "rule-based"},
      {"local without account", SummaryMode::LlmLocal, false, std::nullopt, false, "", "llm-local"},
      {"proxy with account", SummaryMode::LlmCloud, false, std::nullopt, true, "", "llm-cloud"},
      {"rules mode stays on the device though signed in", SummaryMode::RuleBased, false, std::nullopt, true, "",
       "rule-based"},
      {"own key direct", SummaryMode::LlmCloud, true, "sk-own", false, "", "llm-cloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) sign_in();
    f.update_settings([&](records::AppSettings& s) {
      s.summary_mode = c.mode;
      s.use_custom_provider = c.custom;
      s.openai_api_key = c.key;
    });
    const int64_t id = processed_meeting();
    f.clear_progress();
    const std::size_t sent = service.requests_to("/api/recap").size() + cloud.requests_to("/v1/chat/completions").size();
    auto r = pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options);
    if (c.mode == SummaryMode::RuleBased) {
      EXPECT_EQ(service.requests_to("/api/recap").size() + cloud.requests_to("/v1/chat/completions").size(), sent);
    }
    if (!c.error_step.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().step, c.error_step);
      auto after = storage::get_meeting_detail(f.db(), id);
      EXPECT_EQ(after->status, "completed");
      EXPECT_EQ(after->recap->summary, "Old summary.");
      EXPECT_TRUE(f.progress().empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->recap->source, c.source);
      EXPECT_EQ(r->status, "completed");
    }
    if (c.signed_in) ASSERT_TRUE(storage::reset_sync_state(f.db()).has_value());
  }
  EXPECT_EQ(cloud.requests_to("/v1/chat/completions")[0].header("Authorization"), "Bearer sk-own");
}

TEST_F(PipelineCloudFlows, pipeline_rule_based_mode_sends_no_recap_request_in_any_flow) {
  sign_in();
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  service.http().on("POST", "/api/transcribe", ScriptedResponse::json(200, stt_answer()));
  cloud.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatAnswer));
  f.install_whisper();
  f.install_model();
  struct Case {
    std::string name;
    bool own_key;
    std::function<pipeline::FlowResult(int64_t)> run;
  };
  const std::vector<Case> cases = {
      {"full processing through the proxy's account", false,
       [&](int64_t id) { return pipeline::process_meeting_flow(f.state(), id, f.recorder(), options); }},
      {"full processing with an own key", true,
       [&](int64_t id) { return pipeline::process_meeting_flow(f.state(), id, f.recorder(), options); }},
      {"transcribe with AI", false,
       [&](int64_t id) { return pipeline::transcribe_with_ai_flow(f.state(), id, f.recorder(), options); }},
      {"recap regeneration", false,
       [&](int64_t id) { return pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.update_settings([&](records::AppSettings& s) {
      s.summary_mode = SummaryMode::RuleBased;
      s.use_custom_provider = c.own_key;
      s.openai_api_key = c.own_key ? std::optional<std::string>("sk-own") : std::nullopt;
    });
    const int64_t id = c.name == "recap regeneration" ? processed_meeting() : recorded_meeting(20.0);
    auto r = c.run(id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->recap.has_value());
    EXPECT_EQ(r->recap->source, "rule-based");
    EXPECT_EQ(r->status, "completed");
  }
  EXPECT_TRUE(service.requests_to("/api/recap").empty());
  EXPECT_TRUE(cloud.requests_to("/v1/chat/completions").empty());
}

TEST_F(PipelineCloudFlows, pipeline_regenerate_refused_refresh_fails_load_auth_in_local_mode_too) {
  install_local_llm();
  service.add_account("dana@example.com", "pw");
  ASSERT_TRUE(storage::set_sync_tokens(f.db(), "revoked-access", "unknown-refresh").has_value());
  f.update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmLocal; });
  const int64_t id = processed_meeting();
  auto r = pipeline::regenerate_recap_flow(f.state(), id, {}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "load_auth");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), id)->status, "completed");
}

TEST_F(PipelineCloudFlows, pipeline_regenerate_failure_restores_status_and_keeps_old_recap) {
  sign_in();
  service.http().on("POST", "/api/recap", ScriptedResponse::text(500, "upstream down"));
  const int64_t id = processed_meeting();
  ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "transcribed", "Low confidence transcript (quality score 0.40).")
                  .has_value());
  LogCapture logs;
  auto r = pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "llm_recap");
  EXPECT_TRUE(r.error().text.starts_with("AI summary failed: ")) << r.error().text;
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Proxy recap failed: "));
  auto after = storage::get_meeting_detail(f.db(), id);
  // The earlier status comes back with its own message.
  EXPECT_EQ(after->status, "transcribed");
  EXPECT_EQ(after->error_msg, "Low confidence transcript (quality score 0.40).");
  EXPECT_EQ(after->recap->summary, "Old summary.");
  ASSERT_EQ(after->action_items.size(), 1u);
  EXPECT_EQ(after->action_items[0].text, "Old item");
  // The recap call's own retries waited in simulated time.
  EXPECT_EQ(waits.size(), 2u);

  // A recap that cannot be stored: the old one stays, the status goes back.
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  f.exec_sql("CREATE TRIGGER refuse_recap BEFORE INSERT ON recaps BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto unsaved = pipeline::regenerate_recap_flow(f.state(), id, {}, options);
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().step, "save_recap");
  after = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(after->status, "transcribed");
  EXPECT_EQ(after->recap->summary, "Old summary.");
}

TEST_F(PipelineCloudFlows, pipeline_regenerate_replaces_recap_and_follows_the_title_rule) {
  sign_in();
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  struct Case {
    std::string title;
    bool retitled;
  };
  const std::vector<Case> cases = {{"Meeting 2024-05-02 10:00", true}, {"Untitled", true}, {"Meeting", false},
                                   {"Zoom Meeting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const int64_t id = processed_meeting(c.title);
    f.clear_progress();
    auto r = pipeline::regenerate_recap_flow(f.state(), id, f.recorder(), options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->recap->summary, "Budget review for the quarter.");
    ASSERT_EQ(r->action_items.size(), 1u);
    EXPECT_EQ(r->action_items[0].owner, "Dana");
    std::vector<std::string> steps;
    for (const auto& p : f.progress()) steps.push_back(p.step + "/" + std::to_string(p.step_number) + "/" + std::to_string(p.total_steps));
    if (c.retitled) {
      EXPECT_EQ(steps, (std::vector<std::string>{"summarizing/1/3", "generating-title/2/3", "done/3/3"}));
      EXPECT_NE(r->title, c.title);
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"summarizing/1/3", "done/3/3"}));
      EXPECT_EQ(r->title, c.title);
    }
    // Its seconds depend on how busy the machine is.
    const std::string last = f.progress().back().message;
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(AI summary complete \([0-9]+s\))"))) << last;
  }
}

TEST_F(PipelineCloudFlows, pipeline_regenerate_keeps_the_notice_of_a_missing_part) {
  sign_in();
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  const int64_t id = processed_meeting("Budget");
  const std::string notice = std::string(pipeline::kMissingPartMessage) + "14:00\u201318:00.";
  ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "completed", notice).has_value());
  auto r = pipeline::regenerate_recap_flow(f.state(), id, {}, options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->error_msg, notice);
}

TEST_F(PipelineCloudFlows, pipeline_cloud_flow_credential_checks_change_nothing) {
  install_local_llm();
  f.install_whisper();
  f.install_model();
  f.update_settings([](records::AppSettings& s) {
    s.use_custom_provider = true;
    s.openai_api_key = "";
    s.summary_mode = SummaryMode::LlmLocal;
  });
  const int64_t id = processed_meeting();
  auto r = pipeline::transcribe_with_ai_flow(f.state(), id, f.recorder(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "validate_credentials");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), id)->status, "completed");
  EXPECT_TRUE(f.progress().empty());

  // No audio: the invalid-state kind.
  auto no_audio = storage::create_meeting(f.db(), "Meeting x", "2024-05-02T10:00:00Z");
  auto missing = pipeline::transcribe_with_ai_flow(f.state(), *no_audio, {}, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Meeting not in expected state for processing: Meeting has no audio file");

  // With the proxy, no account and a cloud recap mode: the transcript is stored, then the
  // run stops at the sign-in check; in local mode the same meeting completes.
  f.update_settings([](records::AppSettings& s) {
    s.use_custom_provider = false;
    s.summary_mode = SummaryMode::LlmCloud;
  });
  const int64_t fresh = recorded_meeting();
  auto stopped = pipeline::transcribe_with_ai_flow(f.state(), fresh, {}, options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().step, "validate_sign_in");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), fresh)->status, "transcribed");
  f.update_settings([](records::AppSettings& s) { s.summary_mode = SummaryMode::LlmLocal; });
  auto local = pipeline::transcribe_with_ai_flow(f.state(), fresh, {}, options);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(local->status, "completed");
  EXPECT_EQ(local->recap->source, "llm-local");
}

TEST_F(PipelineCloudFlows, pipeline_cloud_flow_source_labels) {
  sign_in();
  service.http().on("POST", "/api/transcribe", ScriptedResponse::json(200, stt_answer()));
  service.http().on("POST", "/api/recap", ScriptedResponse::json(200, kChatAnswer));
  cloud.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json(200, diarized_answer()));
  cloud.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatAnswer));
  f.install_whisper();
  // Local diarisation with the real library: the tests' diarisation program and its models.
  TW_REQUIRE_DIARIZATION_LIBRARY();
  tw::test::diarization::install_program(f.bin());
  tw::test::diarization::write_models(f.tmp().path() / "generated");
  tw::test::diarization::use_models(f.tmp().path() / "generated", f.models());

  struct Case {
    std::string name;
    std::vector<std::string> models;
    std::function<void(records::AppSettings&)> settings;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"local english", {"ggml-small.en-q5_1.bin"}, [](auto&) {}, "whisper-local:smallen"},
      {"local multilingual, fallback model", {"ggml-medium.bin"},
       [](auto& s) { s.language_mode = records::LanguageMode::Multilingual; }, "whisper-local:small"},
      {"no local model", {}, [](auto&) {}, "whisper-cloud"},
      {"local diarisation", {"ggml-small.en-q5_1.bin"}, [](auto& s) { s.enable_local_diarization = true; },
       "whisper-local:smallen:local-diarized"},
      {"cloud diarisation", {"ggml-small.en-q5_1.bin"},
       [](auto& s) {
         s.enable_diarization = true;
         s.use_custom_provider = true;
         s.openai_api_key = "sk-own";
       },
       "whisper-cloud:diarized"},
      {"cloud diarisation off with an endpoint", {"ggml-small.en-q5_1.bin"},
       [](auto& s) {
         s.enable_diarization = true;
         s.use_custom_provider = true;
         s.openai_api_key = "sk-own";
         s.openai_endpoint = "http://127.0.0.1:9";
       },
       "whisper-local:smallen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(f.models()))
      if (entry.is_regular_file()) fs::remove(entry.path());
    for (const auto& m : c.models) f.install_model(m);
    f.update_settings([&](records::AppSettings& s) {
      s = records::AppSettings{};
      c.settings(s);
    });
    const int64_t id = recorded_meeting(20.0);
    f.clear_progress();
    auto r = pipeline::transcribe_with_ai_flow(f.state(), id, f.recorder(), options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->transcript->source, c.source);
    EXPECT_EQ(r->status, "completed");
    const auto lines = f.progress_lines();
    EXPECT_EQ(lines[0], "transcribing|1|5|Transcribing with WhisperX (transcription + diarization)...");
    EXPECT_EQ(lines[1], "transcribing|1|5|Transcribing audio with local Whisper...");
    EXPECT_TRUE(is_completion_line(lines.back())) << lines.back();
  }
}

TEST_F(PipelineCloudFlows, pipeline_cloud_chunks_go_one_by_one_and_stop_at_a_failed_chunk) {
  const auto scratch = f.tmp().path() / "tmp";
  fs::create_directories(scratch);
  f.env().set("TMPDIR", scratch.string());
  const auto audio = f.audio("long.wav");
  write_wav(audio, 600.0);
  const std::string token = "account-token";
  records::AppSettings settings;
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, 7);

  // The second chunk's call fails after its three attempts.
  service.http().script("POST", "/api/transcribe",
                        {ScriptedResponse::json(200, stt_answer()), ScriptedResponse::text(500, "down"),
                         ScriptedResponse::text(500, "down"), ScriptedResponse::text(500, "down")});
  auto failed = pipeline::cloud_whisper_step(audio, std::string("app-token"), token, std::nullopt, settings, 7,
                                             progress, options.stt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, "transcription");
  EXPECT_TRUE(failed.error().text.starts_with("Proxy Whisper API failed on chunk 1: ")) << failed.error().text;
  // Step 1 of 5 with three chunks is 3 of 15; each finished chunk moves it on by one.
  EXPECT_EQ(f.progress_lines(), (std::vector<std::string>{"transcribing|3|15|Transcribing chunk 1 of 3 via proxy...",
                                                          "transcribing|4|15|Transcribing chunk 2 of 3 via proxy..."}));
  EXPECT_EQ(service.requests_to("/api/transcribe").size(), 4u);
  EXPECT_TRUE(fs::is_empty(scratch));

  // All three succeed: merged on the recording's time line.
  service.http().clear_requests();
  service.http().script("POST", "/api/transcribe", {ScriptedResponse::json(200, stt_answer())});
  f.clear_progress();
  auto merged = pipeline::cloud_whisper_step(audio, std::string("app-token"), token, std::nullopt, settings, 7,
                                             progress, options.stt);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(f.progress().size(), 3u);
  EXPECT_DOUBLE_EQ(merged->segments.back().start_secs, 540.0 + 6.0);
  const auto requests = service.requests_to("/api/transcribe");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].part("file")->file_name, "chunk_0.wav");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer account-token");
  EXPECT_TRUE(fs::is_empty(scratch));

  // Without an account the proxy route sends nothing.
  service.http().clear_requests();
  auto unsigned_in =
      pipeline::cloud_whisper_step(audio, std::string("app-token"), std::nullopt, std::nullopt, settings, 7, progress,
                                   options.stt);
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(unsigned_in.error().message(),
            "Pipeline step failed: validate_sign_in — Sign in to use Tallywick cloud AI features.");
  EXPECT_TRUE(service.requests_to("/api/transcribe").empty());
}

// A clean-up of the temporary folder removes the chunks' folder while the second chunk is
// being sent, and that upload fails: the chunk is written again and sent once more, and
// the transcript covers the whole recording.
TEST_F(PipelineCloudFlows, pipeline_cloud_chunk_whose_file_vanished_under_its_upload_is_sent_again) {
  const auto scratch = f.tmp().path() / "tmp";
  fs::create_directories(scratch);
  f.env().set("TMPDIR", scratch.string());
  const auto audio = f.audio("long.wav");
  write_wav(audio, 600.0);
  std::mutex mu;
  std::vector<std::string> sent;
  cloud.handle("POST", "/v1/audio/transcriptions", [&](const RecordedRequest& r) {
    const auto* file = r.part("file");
    std::lock_guard lock(mu);
    sent.push_back(file ? file->file_name : "");
    if (sent.back() == "chunk_1.wav" && std::ranges::count(sent, "chunk_1.wav") == 1) {
      for (const auto& e : fs::directory_iterator(scratch)) fs::remove_all(e.path());
      return ScriptedResponse::json(400, R"({"error":{"message":"upload cut short"}})");
    }
    return ScriptedResponse::json(200, stt_answer());
  });
  records::AppSettings settings;
  settings.cloud_transcription_model = "whisper-1";
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, 7);
  auto r = pipeline::cloud_whisper_step(audio, std::nullopt, std::nullopt, std::string("sk-own"), settings, 7,
                                        progress, options.stt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sent, (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav", "chunk_1.wav", "chunk_2.wav"}));
  EXPECT_TRUE(r->markers.empty());
  EXPECT_DOUBLE_EQ(r->segments.back().start_secs, 540.0 + 6.0);
  EXPECT_TRUE(fs::is_empty(scratch));
}

// A long import goes up as the engines' form (16 kHz mono WAV) in its chunks, each far under
// the service's 25 MB, whatever rate and channels the import had.
TEST_F(PipelineCloudFlows, pipeline_cloud_uploads_the_engine_form_in_chunks_under_the_limit) {
  DocumentedTranscriptionService documented;
  documented.serve(cloud);
  const auto import = make_tone(f.tmp().path(), "Phone Import.wav", 44100, 2, 440, 420.0);
  ASSERT_GT(fs::file_size(import), 70'000'000u);
  records::AppSettings settings;
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, 7);
  auto r = pipeline::cloud_whisper_step(import, std::nullopt, std::nullopt, std::string("sk-own"), settings, 7,
                                        progress, options.stt);
  const auto uploads = documented.uploads();
  for (const auto& up : uploads) std::cout << "upload " << up.file_name << ": " << up.bytes << " bytes\n";
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& up : uploads) {
    EXPECT_LT(up.bytes, 25u * 1024 * 1024) << up.file_name;
    EXPECT_EQ(up.rate, 16000u) << up.file_name;
    EXPECT_EQ(up.channels, 1u) << up.file_name;
  }
  EXPECT_EQ(uploads[0].file_name, "chunk_0.wav");
  EXPECT_EQ(uploads[0].bytes, 44u + 300u * 32000u);
  EXPECT_EQ(uploads[1].bytes, 44u + 150u * 32000u);
  EXPECT_DOUBLE_EQ(r->segments.back().start_secs, 270.0 + 6.0);
}

// An M4A (AAC) and a WebM (Opus) import go to the service as the 16 kHz mono WAV of all
// their audio, as every other import does.
TEST_F(PipelineCloudFlows, pipeline_cloud_transcribes_m4a_and_webm_imports_whole) {
  DocumentedTranscriptionService documented;
  documented.serve(cloud);
  const std::vector<fs::path> imports = {foreign::tone(f.tmp().path() / "voice memo.m4a", 44100, 9, "aac"),
                                         foreign::tone(f.tmp().path() / "call.webm", 48000, 9, "libopus")};
  records::AppSettings settings;
  for (const auto& file : imports) {
    SCOPED_TRACE(file.filename().string());
    const double expected = foreign::ffmpeg_secs(file);
    const auto before = documented.uploads().size();
    auto cb = f.recorder();
    const core::PipelineProgress progress(&cb, 7);
    auto r = pipeline::cloud_whisper_step(file, std::nullopt, std::nullopt, std::string("sk-own"), settings, 7,
                                          progress, options.stt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto uploads = documented.uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(uploads.back().content_type, "audio/wav");
    EXPECT_EQ(uploads.back().rate, 16000u);
    EXPECT_EQ(uploads.back().channels, 1u);
    EXPECT_NEAR(uploads.back().secs, expected, 0.05);
    EXPECT_FALSE(r->segments.empty());
  }
}

// Each model is asked in the form the service documents for it, and its answer read: the
// text-only models give one segment per upload (their chunks meet without overlap, as
// nothing would tell the overlap's second copy), the diarising one its speakers.
TEST_F(PipelineCloudFlows, pipeline_cloud_models_are_asked_in_their_documented_forms) {
  DocumentedTranscriptionService documented;
  documented.serve(cloud);
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, 7);
  struct Case {
    const char* name;
    std::optional<std::string> model;
    double secs;
    std::vector<std::string> forms;
    std::vector<std::pair<double, double>> spans;  // of the segments
  };
  const std::vector<Case> cases = {
      {"whisper-1 by default", std::nullopt, 20.0, {"whisper-1 verbose_json"}, {{0, 3}, {3, 6}, {6, 9}}},
      {"gpt-4o-mini-transcribe, chunked", "gpt-4o-mini-transcribe", 600.0,
       {"gpt-4o-mini-transcribe json", "gpt-4o-mini-transcribe json", "gpt-4o-mini-transcribe json"},
       {{0, 270}, {270, 540}, {540, 600}}},
      {"gpt-4o-transcribe, one upload", "gpt-4o-transcribe", 20.0, {"gpt-4o-transcribe json"}, {{0, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = f.audio(fmt::format("forms_{}.wav", ++count_));
    write_wav(audio, c.secs, 3000);
    records::AppSettings settings;
    settings.cloud_transcription_model = c.model;
    const auto before = documented.uploads().size();
    auto r = pipeline::cloud_whisper_step(audio, std::nullopt, std::nullopt, std::string("sk-own"), settings, 7,
                                          progress, options.stt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto uploads = documented.uploads();
    std::vector<std::string> forms;
    for (auto i = before; i < uploads.size(); ++i) forms.push_back(uploads[i].form);
    EXPECT_EQ(forms, c.forms);
    std::vector<std::pair<double, double>> spans;
    for (const auto& s : r->segments) spans.emplace_back(s.start_secs, s.end_secs);
    EXPECT_EQ(spans, c.spans);
  }

  // The diarised transcription of a recording longer than 30 s replaces the local one.
  const auto audio = f.audio("diarize.wav");
  write_wav(audio, 40.0, 3000);
  records::AppSettings settings;
  settings.enable_diarization = true;
  transcription::TranscriptionResult transcript;
  transcript.text = "local";
  std::string source = "whisper-local:smallen";
  pipeline::cloud_diarization_step(transcript, source, pipeline::SpeakerAssignmentOutcome::NoDiarization, settings,
                                   std::string("sk-own"), audio, 7, progress, options);
  EXPECT_EQ(documented.uploads().back().form, "gpt-4o-transcribe-diarize diarized_json auto");
  EXPECT_EQ(source, "whisper-cloud:diarized");
  std::vector<std::string> speakers;
  for (const auto& s : transcript.segments) speakers.push_back(s.speaker_label);
  EXPECT_EQ(speakers, (std::vector<std::string>{"A", "B", "A"}));
}

// A conversation of three people in 20-second turns over noise (which FLAC cannot shrink
// much): the third joins only after 15 minutes.
std::vector<DocumentedTranscriptionService::Turn> conversation(double secs) {
  static const std::vector<std::string> words = {
      "budget", "launch", "customers", "review", "marketing", "design",   "release", "schedule", "testing",
      "support", "pricing", "partners", "feedback", "roadmap", "hiring", "quarter", "numbers",  "campaign",
      "office",  "travel",  "contract", "invoice",  "meeting", "report", "server",  "mobile",   "website",
      "training", "survey", "vendor",   "security", "backup",  "update", "forecast", "goals",   "metrics"};
  std::vector<DocumentedTranscriptionService::Turn> turns;
  for (int t = 0; t * 20.0 < secs; ++t) {
    std::string text = fmt::format("Turn {} covers", t);
    for (int j = 0; j < 8; ++j) text += " " + words[static_cast<std::size_t>(t * 7 + j * 5) % words.size()];
    const double start = t * 20.0;
    const int speaker = start >= 900.0 && t % 3 == 0 ? 2 : t % 2;
    turns.push_back({speaker, start, std::min(start + 20.0, secs), text + "."});
  }
  return turns;
}

// A recording over the service's 25 MB as WAV is sent as FLAC, in one upload while it is
// within the diarising model's 1400 seconds, in overlapping parts beyond; the transcript
// holds the service's speakers, each person under one label across the parts.
TEST_F(PipelineCloudFlows, pipeline_cloud_diarization_sends_long_recordings_in_accepted_uploads) {
  const auto scratch = f.tmp().path() / "tmp";
  fs::create_directories(scratch);
  f.env().set("TMPDIR", scratch.string());
  DocumentedTranscriptionService documented;
  documented.serve(cloud);
  // Each upload is some 20 MB that the fake reads whole: on a slow (sanitized, loaded)
  // build that takes longer than the fixture's short time-out, and a retry would be a
  // second upload of the same part.
  options.diarized_timeout = 300s;
  auto cb = f.recorder();
  const core::PipelineProgress progress(&cb, 7);
  struct Case {
    const char* name;
    double secs;
    std::size_t uploads;
    // Person -> label in the transcript: the first upload's names stay. The service names
    // the people of its n-th upload by a rotation of n (the first case's upload is the 0th),
    // so the later part calls them otherwise, and calls the newcomer by a name taken.
    std::map<int, std::string> labels;
  };
  const std::vector<Case> cases = {
      {"14 minutes: one FLAC upload", 840.0, 1, {{0, "A"}, {1, "B"}}},
      {"28 minutes: overlapping parts", 1680.0, 2, {{0, "B"}, {1, "C"}, {2, "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = static_cast<std::size_t>(c.secs * 16000);
    std::vector<int16_t> recording(samples);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& v : recording) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<int16_t>(static_cast<int>((state >> 33) % 8001) - 4000);
    }
    const auto audio = write_wav16(f.audio(fmt::format("long_{}.wav", ++count_)), recording);
    ASSERT_GT(fs::file_size(audio), 25u * 1024 * 1024);
    const auto turns = conversation(c.secs);
    fs::create_directories(f.tmp().path() / "heard");
    documented.hear(&recording, turns, f.tmp().path() / "heard");
    const auto before = documented.uploads().size();

    records::AppSettings settings;
    settings.enable_diarization = true;
    transcription::TranscriptionResult transcript;
    transcript.text = "local";
    std::string source = "whisper-local:smallen";
    const auto notice = pipeline::cloud_diarization_step(transcript, source,
                                                         pipeline::SpeakerAssignmentOutcome::NoDiarization, settings,
                                                         std::string("sk-own"), audio, 7, progress, options);
    EXPECT_EQ(notice, std::nullopt) << *notice;
    const auto uploads = documented.uploads();
    ASSERT_EQ(uploads.size() - before, c.uploads);
    for (auto i = before; i < uploads.size(); ++i) {
      EXPECT_LE(uploads[i].bytes, 25u * 1024 * 1024);
      EXPECT_LE(uploads[i].secs, 1400.0);
      EXPECT_EQ(uploads[i].content_type, "audio/flac");
      EXPECT_EQ(uploads[i].rate, 16000u);
      EXPECT_EQ(uploads[i].channels, 1u);
      EXPECT_EQ(uploads[i].form, "gpt-4o-transcribe-diarize diarized_json auto");
    }
    EXPECT_EQ(source, "whisper-cloud:diarized");
    // Every turn once, in order, on the recording's clock, its person under one label.
    ASSERT_EQ(transcript.segments.size(), turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_EQ(transcript.segments[i].text, turns[i].text) << i;
      EXPECT_NEAR(transcript.segments[i].end_secs, turns[i].end, 1e-3) << i;
      EXPECT_EQ(transcript.segments[i].speaker_label, c.labels.at(turns[i].speaker)) << turns[i].text;
    }
    // Nothing of the uploads is left behind.
    EXPECT_TRUE(fs::is_empty(scratch));
  }
}

// A diarised call that fails leaves the transcript's speakers, and the meeting's message
// says that diarisation could not run and why.
TEST_F(PipelineCloudFlows, pipeline_cloud_diarization_failure_is_told_in_the_meeting_message) {
  f.install_whisper();
  f.install_model("ggml-small.en-q5_1.bin");
  cloud.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json(401, R"({"error":"bad key"})"));
  cloud.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, kChatAnswer));
  f.update_settings([](records::AppSettings& s) {
    s.enable_diarization = true;
    s.use_custom_provider = true;
    s.openai_api_key = "sk-own";
  });
  const int64_t id = recorded_meeting(20.0);
  auto r = pipeline::transcribe_with_ai_flow(f.state(), id, f.recorder(), options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->transcript->source, "whisper-local:smallen");
  const auto meeting = storage::get_meeting_detail(f.db(), id);
  EXPECT_EQ(meeting->status, "completed");
  ASSERT_TRUE(meeting->error_msg.has_value());
  EXPECT_NE(meeting->error_msg->find("Speaker diarization by OpenAI could not run (Transcription failed: OpenAI "
                                     "diarized API returned 401 Unauthorized: bad key); the "
                                     "transcript keeps its earlier speaker labels."),
            std::string::npos)
      << *meeting->error_msg;
}

TEST_F(PipelineCloudFlows, pipeline_every_flow_takes_the_meeting_guard) {
  const int64_t id = processed_meeting();
  auto held = pipeline::MeetingRunClaim::take(f.state(), id);
  ASSERT_TRUE(held.has_value());
  for (auto* flow : {&pipeline::process_meeting_flow, &pipeline::transcribe_with_ai_flow,
                     &pipeline::regenerate_recap_flow}) {
    auto r = (*flow)(f.state(), id, f.recorder(), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(pipeline::is_meeting_busy_error(r.error()));
  }
  EXPECT_TRUE(f.progress().empty());
  EXPECT_EQ(storage::get_meeting_detail(f.db(), id)->status, "completed");
  EXPECT_FALSE(pipeline::MeetingRunClaim::take(f.state(), id).has_value());
}

}  // namespace
}  // namespace tw::test
