// The capture commands through the harness: start_capture's decoding of the config, its
// answer and refusals (on the fake audio backend); capture health; the stop's answer for
// each outcome the recorder reports, its log span and the resume of detection afterwards;
// the stored row's title and the answer's keys; the answers of parked results.
#include "audio/meeting_detector.hpp"
#include "audio/session.hpp"
#include "support/capture_rig.hpp"
#include "auto_record/auto_record.hpp"
#include "wav/wav.hpp"
#include "storage/meetings.hpp"
#include "storage/sync_repo.hpp"
#include "support/command_harness.hpp"
#include "support/ended_recording.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace tw::test {
namespace {

namespace fs = std::filesystem;
namespace pa = tw::platform::audio;
namespace pi = tw::platform::procinfo;
namespace wl = tw::platform::window_list;
using audio::test::constant_device;

// A 16 kHz mono file of `secs` seconds: a square wave of `amplitude`, or silence.
void write_wav(const fs::path& path, double secs, int16_t amplitude) {
  auto w = tw::wav::Writer::create(path);
  ASSERT_TRUE(w);
  for (int i = 0; i < static_cast<int>(secs * 16000); ++i)
    ASSERT_TRUE(w->write((i / 20) % 2 ? amplitude : static_cast<int16_t>(-amplitude)));
  ASSERT_TRUE(w->finalize());
}

const std::string kNoAudio =
    "Recording failed — no audio was captured. The audio device may have disconnected or no sound was playing during "
    "the recording.";
const std::string kAutoTooShort = "Recording was too short to be a meeting — discarded as likely notification sound.";
const std::string kNoRemoteSpeech = "No remote speech detected — discarded as likely notification or device event.";
const std::string kCreateFailed =
    "Recording saved to disk but database write failed: Database error: injected. Restart the app to recover the "
    "meeting.";
const std::string kFinishFailed =
    "Recording saved to disk but could not be finalized: Database error: injected. Restart the app to recover the "
    "meeting.";
const std::string kAlreadyActive = "Audio I/O error: A capture session is already active";

// 2024-05-02T10:00:00Z and 10:30:00Z.
const records::UtcTime kStart{std::chrono::seconds(1714644000)};

class CaptureCommands : public ::testing::Test {
 protected:
  CaptureCommands()
      : h(CommandHarness::Options{true, [this](core::AppState& st) {
              auto* b = backend.get();
              st.recorder.options.env = audio::CaptureEnv{backend, [b] { return b->now(); },
                                                         [b](std::chrono::milliseconds d) { b->sleep(d); }, {}};
              st.meeting_scanner = std::make_shared<audio::MeetingScanner>(
                  audio::DetectorPlatform{sessions, processes, windows});
            }}) {
    backend->input = constant_device("mic", 1, 16000, 0.25f, 1000);
    backend->output = constant_device("speaker", 2, 48000, 0.25f, 1000);
    fs::create_directories(audio_dir());
  }
  ~CaptureCommands() override { (void)audio::stop_capture_session(h.state->recorder.session()); }

  storage::Database& db() { return *h.state->db; }
  fs::path audio_dir() { return h.data_dir() / "audio"; }
  void exec(const std::string& sql) {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }
  int64_t rows() {
    auto conn = storage::lock_connection(db());
    return conn->query_int64("SELECT COUNT(*) FROM meetings").value_or(-1);
  }
  std::size_t parked() { return h.state->recorder.parked().lock()->size(); }

  // A session that has ended its recording into `path` after `samples` samples: stopping
  // it yields exactly that duration, whatever the file holds.
  std::string place_session(const fs::path& path, uint64_t samples, bool loopback_silent = false) {
    return test::place_ended_session(h.state->recorder, path, samples, kStart, loopback_silent);
  }
  // The files of a two-source recording: main of `bytes` (none when absent), the per-source
  // files, the loopback side with speech or silence.
  void write_recording(const fs::path& main, std::optional<std::size_t> bytes, bool lb_speech) {
    if (bytes) write_file(main, std::string(*bytes, '\x01'));
    const std::string stem = main.stem().string();
    write_file(main.parent_path() / (stem + "_mic.wav"), std::string(500, '\x02'));
    write_wav(main.parent_path() / (stem + "_lb.wav"), 4.0, lb_speech ? 3000 : 0);
  }
  static fs::path companion(const fs::path& main, const std::string& suffix) {
    return main.parent_path() / (main.stem().string() + suffix);
  }

  // Until the fake devices' second of audio has gone through the capture (virtual time).
  void wait_until_delivered() {
    while (backend->elapsed() < std::chrono::milliseconds(1500)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::shared_ptr<pa::FakeBackend> backend = std::make_shared<pa::FakeBackend>();
  std::shared_ptr<pa::FakeSessionSource> sessions = std::make_shared<pa::FakeSessionSource>();
  std::shared_ptr<pi::FakeProcessTable> processes = std::make_shared<pi::FakeProcessTable>();
  std::shared_ptr<wl::FakeWindowSource> windows = std::make_shared<wl::FakeWindowSource>();
  CommandHarness h;
};

nlohmann::json config(const std::string& output_path) {
  return {{"config", {{"outputPath", output_path}, {"enableVad", true}, {"vadThreshold", 0.5}, {"source", "both"}}}};
}

// ---- start_capture ----------------------------------------------------------------------

TEST_F(CaptureCommands, commands_start_capture_records_into_the_audio_folder_and_stop_stores_it) {
  fs::remove_all(audio_dir());  // made by the command
  LogCapture logs;
  auto started = h.ok("start_capture", config("/somewhere/else/meeting_1714644000000.wav"));
  ASSERT_TRUE(started["sessionId"].is_string());
  auto health = h.ok("get_capture_health");
  EXPECT_EQ(health["isCapturing"], true);
  EXPECT_EQ(health["loopbackSilent"], false);
  EXPECT_EQ(health["kind"], "manual");
  EXPECT_EQ(health["startedAt"], started["startedAt"]);
  auto starting = logs.find(log::Level::Info, "Starting capture");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].field("output_path"), (audio_dir() / "meeting_1714644000000.wav").string());
  ASSERT_EQ(starting[0].spans.size(), 1u);
  EXPECT_EQ(starting[0].spans[0].name, "start_capture");
  ASSERT_EQ(starting[0].spans[0].fields.size(), 1u);
  EXPECT_EQ(starting[0].spans[0].fields[0].key, "config");
  EXPECT_NE(starting[0].spans[0].fields[0].value.find("/somewhere/else/meeting_1714644000000.wav"), std::string::npos);

  wait_until_delivered();
  auto result = h.ok("stop_capture");
  const fs::path main = audio_dir() / "meeting_1714644000000.wav";
  EXPECT_EQ(result["sessionId"], started["sessionId"]);
  EXPECT_EQ(result["audioPath"], main.string());
  EXPECT_EQ(result["sampleRate"], 16000);
  EXPECT_NEAR(result["durationSecs"].get<double>(), 1.0, 0.05);
  ASSERT_TRUE(result["meetingId"].is_number_integer());
  EXPECT_TRUE(fs::exists(main) && fs::exists(companion(main, "_mic.wav")) && fs::exists(companion(main, "_lb.wav")));
  EXPECT_EQ(storage::get_meeting_detail(db(), result["meetingId"].get<int64_t>())->audio_path, main.string());
  EXPECT_EQ(h.ok("get_capture_health"), nlohmann::json({{"isCapturing", false}, {"loopbackSilent", false}}));
}

TEST_F(CaptureCommands, commands_every_page_learns_of_a_manual_start_and_stop) {
  h.ok("start_capture", config("meeting_1714644000001.wav"));
  ASSERT_TRUE(h.wait_for_event("capture-started"));
  // A refused start starts nothing and says nothing.
  EXPECT_EQ(h.err("start_capture", config("b.wav")), kAlreadyActive);
  wait_until_delivered();
  auto result = h.ok("stop_capture");
  auto stopped = h.wait_for_event("capture-stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload, nlohmann::json({{"meetingId", result["meetingId"]}}));
  EXPECT_EQ(h.err("stop_capture"), "already_stopped");
  EXPECT_EQ(h.events("capture-started").size(), 1u);
  EXPECT_EQ(h.events("capture-stopped").size(), 1u);
}

TEST_F(CaptureCommands, commands_start_capture_refusals) {
  // A manual recording runs: refused, and it keeps running untouched.
  auto first = h.ok("start_capture", config("a.wav"));
  EXPECT_EQ(h.err("start_capture", config("b.wav")), kAlreadyActive);
  EXPECT_EQ(audio::current_capture_info(h.state->recorder.session())->session_id, first["sessionId"]);
  ASSERT_TRUE(audio::stop_capture_session(h.state->recorder.session()));

  // An automatic recording past its warm-up is not taken over either; its flag stays.
  const std::string id = place_session(audio_dir() / "meeting_1.wav", 16000);
  h.state->recorder.adopt(id, false);
  EXPECT_EQ(h.err("start_capture", config("c.wav")), kAlreadyActive);
  EXPECT_TRUE(h.state->recorder.automatic_running());
  EXPECT_EQ(audio::current_capture_info(h.state->recorder.session())->session_id, id);
  ASSERT_TRUE(audio::stop_capture_session(h.state->recorder.session()));
  (void)h.state->recorder.release(id);

  EXPECT_EQ(h.err("start_capture"),
            "invalid args `config` for command `start_capture`: command start_capture missing required key config");

  // The audio folder cannot be made: the system's text, and nothing starts.
  fs::remove_all(audio_dir());
  write_file(audio_dir(), "a file where the folder belongs");
  const std::string text = h.err("start_capture", config("d.wav"));
  EXPECT_NE(text.find("os error"), std::string::npos) << text;
  EXPECT_FALSE(audio::is_capturing(h.state->recorder.session()));
}

// A start that takes meeting detection's warm-up capture over answers that recording's id
// and start.
TEST_F(CaptureCommands, commands_start_capture_answers_the_warm_up_it_takes_over) {
  const fs::path main = audio_dir() / "meeting_1714644000000.wav";
  write_recording(main, 4000, false);
  const std::string id = place_session(main, 20 * 16000);
  h.state->recorder.adopt(id, true);
  auto started = h.ok("start_capture", config("other.wav"));
  EXPECT_EQ(started, nlohmann::json({{"sessionId", id}, {"startedAt", "2024-05-02T10:00:00Z"}, {"audioFlowing", true}}));
}

// Devices that deliver nothing at first (a suspended sink and source): the start's answer
// and the health say the audio does not flow yet and name no start; once it flows the
// health names the recording's start, its first audio.
TEST_F(CaptureCommands, commands_a_start_without_audio_says_so_until_the_audio_flows) {
  backend->input = audio::test::late_device("mic", 0.25f, 8000, 9000);
  backend->output = audio::test::late_device("speaker", 0.25f, 8000, 9000);
  // From shortly before the start's limit, the virtual clock goes at about five times the
  // real one, so that the test sees each moment.
  auto* b = backend.get();
  backend->set_sleep_hook([b] {
    if (b->elapsed() >= audio::kStartAnswerLimit - std::chrono::milliseconds(100))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto started = h.ok("start_capture", config("quiet.wav"));
  EXPECT_EQ(started["audioFlowing"], false);
  auto health = h.ok("get_capture_health");
  EXPECT_EQ(health["isCapturing"], true);
  EXPECT_EQ(health["audioFlowing"], false);
  EXPECT_EQ(health["kind"], "manual");
  EXPECT_FALSE(health.contains("startedAt"));
  EXPECT_FALSE(health.contains("elapsedSecs"));

  while (backend->elapsed() < std::chrono::milliseconds(8100)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  health = h.ok("get_capture_health");
  EXPECT_EQ(health["audioFlowing"], true);
  ASSERT_TRUE(health["startedAt"].is_string());
  EXPECT_GT(health["startedAt"].get<std::string>(), started["startedAt"].get<std::string>());
  EXPECT_LT(health["elapsedSecs"].get<double>(), 5.0);
}

TEST_F(CaptureCommands, commands_capture_health_reports_the_session_and_its_silent_loopback) {
  EXPECT_EQ(*h.call("get_capture_health"), R"({"isCapturing":false,"loopbackSilent":false})");
  place_session(audio_dir() / "m.wav", 16000, true);
  auto health = h.ok("get_capture_health");
  EXPECT_EQ(health["isCapturing"], true);
  EXPECT_EQ(health["loopbackSilent"], true);
}

// A page opened during a recording learns who started it and since when: the kind by its
// owner, the session's own start, and the seconds since then on the program's clock.
TEST_F(CaptureCommands, commands_capture_health_names_the_running_recording_and_its_start) {
  struct Case {
    std::optional<bool> adopted_as_warmup;  // nothing: the user's own recording
    std::string kind;
  };
  const std::vector<Case> cases = {{std::nullopt, "manual"}, {false, "automatic"}, {true, "warmup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string id = place_session(audio_dir() / "m.wav", 16000);
    if (c.adopted_as_warmup) h.state->recorder.adopt(id, *c.adopted_as_warmup);
    auto health = h.ok("get_capture_health");
    EXPECT_EQ(health["kind"], c.kind);
    EXPECT_FALSE(health.contains("appName"));  // none was named
    EXPECT_EQ(health["startedAt"], "2024-05-02T10:00:00Z");
    const double since_start = std::chrono::duration<double>(records::utc_now() - kStart).count();
    EXPECT_GE(health["elapsedSecs"].get<double>(), since_start - 1.0);
    EXPECT_LE(health["elapsedSecs"].get<double>(), since_start + 600.0);
    ASSERT_TRUE(audio::stop_capture_session(h.state->recorder.session()));
    (void)h.state->recorder.release(id);
  }
  EXPECT_FALSE(h.ok("get_capture_health").contains("kind"));
}

TEST_F(CaptureCommands, commands_a_full_disk_ends_the_recording_at_once_and_stop_keeps_what_reached_the_file) {
  backend->input = constant_device("mic", 1, 16000, 0.25f, 30000);
  backend->output = constant_device("speaker", 2, 48000, 0.25f, 30000);
  LogCapture logs;
  nlohmann::json health;
  std::string answer;
  bool disk_mounted = false;
  {
    // Room for a little more than a second of the three files.
    SmallDisk disk(audio_dir(), 128 * 1024);
    disk_mounted = disk.mounted();
    h.ok("start_capture", config("full.wav"));
    // Reported while it happens, long before the devices stop delivering.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      health = h.ok("get_capture_health");
      if (health.contains("error")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(health.contains("error")) << health.dump();
    EXPECT_LT(backend->elapsed(), std::chrono::seconds(25));
    EXPECT_EQ(health["isCapturing"], false);
    const std::string cause = health["error"];
    EXPECT_TRUE(cause == "Audio I/O error: No space left on device (os error 28)" ||
                cause == "Audio I/O error: File too large (os error 27)")
        << cause;
    auto warn = logs.find(log::Level::Warn, "Recording ended before it was stopped: " + cause);
    EXPECT_EQ(warn.size(), 1u);

    answer = h.err("stop_capture");
    // What reached the file is there, its header counting exactly that.
    const fs::path main = audio_dir() / "full.wav";
    const auto bytes = read_file(main);
    ASSERT_GT(bytes.size(), 44u + 16000u);
    std::uint32_t data_bytes = 0;
    std::memcpy(&data_bytes, bytes.data() + 40, 4);
    EXPECT_EQ(data_bytes, bytes.size() - 44);
    // Kept as a meeting, or (when the store could not write either: the file-size limit
    // of a run without mounting holds for the database too) parked for recovery, and
    // then the answer says so.
    EXPECT_EQ(rows() + static_cast<int64_t>(parked()), 1);
    if (parked() == 0) {
      EXPECT_EQ(answer, "Recording stopped early: " + cause + ". The audio recorded until then was kept.");
    } else {
      EXPECT_TRUE(answer.starts_with("Recording saved to disk but ")) << answer;
    }
    EXPECT_FALSE(audio::is_capturing(h.state->recorder.session()));
  }
  if (disk_mounted) {
    EXPECT_FALSE(answer.contains("database"));
  }
}

// ---- stop_capture -----------------------------------------------------------------------

// The stop answers what the recorder made of the recording: the stored result, or why it
// was not stored; the branch's log line is under the command's span, and detection resumes
// unless the result waits, parked, for the next stop.
TEST_F(CaptureCommands, commands_stop_capture_answers_each_outcome) {
  enum class Kind { Manual, Automatic };
  enum class Fault { None, Create, Finish };
  struct Case {
    std::string name;
    std::size_t main_bytes;
    double secs;
    Kind kind;
    bool lb_speech;
    Fault fault;
    std::string answer;  // empty: stored as a meeting
    std::string log;     // the branch's own log line
    bool resumes;        // detection's resume was tried
  };
  const std::vector<Case> cases = {
      {"999 bytes", 999, 5.0, Kind::Manual, true, Fault::None, kNoAudio,
       "stop_capture: audio file missing or empty — skipping meeting creation", true},
      {"1000 bytes", 1000, 5.0, Kind::Manual, true, Fault::None, "", "", true},
      {"automatic, 44.9 s", 4000, 44.9, Kind::Automatic, true, Fault::None, kAutoTooShort,
       "stop_capture: auto-capture too short — discarding as notification", true},
      {"automatic, 45.0 s, no loopback speech", 4000, 45.0, Kind::Automatic, false, Fault::None, kNoRemoteSpeech,
       "stop_capture: auto-capture has no loopback speech — discarding", true},
      {"create_meeting fails", 4000, 50.0, Kind::Automatic, true, Fault::Create, kCreateFailed,
       "stop_capture: create_meeting failed: Database error: injected — storing for recovery", false},
      {"finish_meeting fails", 4000, 50.0, Kind::Manual, true, Fault::Finish, kFinishFailed,
       "stop_capture: finish_meeting failed: Database error: injected — deleting stub row, storing for recovery", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path main = audio_dir() / fmt::format("meeting_{}.wav", ++n);
    write_recording(main, c.main_bytes, c.lb_speech);
    const std::string id = place_session(main, static_cast<uint64_t>(c.secs * 16000.0 + 0.5));
    if (c.kind != Kind::Manual) h.state->recorder.adopt(id, false);
    if (c.fault == Fault::Create)
      exec("CREATE TRIGGER fault BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    if (c.fault == Fault::Finish)
      exec("CREATE TRIGGER fault BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    // A meeting noted during the recording; no meeting audio is active any more.
    *h.state->pending_auto_start.lock() = core::PendingAutoStart{"Zoom", 7};
    const int64_t before = rows();

    LogCapture logs;
    auto r = h.call("stop_capture");
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << r.error();
      auto result = nlohmann::json::parse(*r);
      EXPECT_EQ(result["sessionId"], id);
      EXPECT_EQ(result["audioPath"], main.string());
      EXPECT_EQ(result["durationSecs"], static_cast<uint64_t>(c.secs * 16000.0 + 0.5) / 16000.0);
      ASSERT_TRUE(result["meetingId"].is_number_integer());
      EXPECT_EQ(rows(), before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
      EXPECT_EQ(rows(), before);
    }
    if (!c.log.empty()) {
      bool found = false;
      for (const auto& e : logs.events()) {
        if (e.message != c.log) continue;
        found = true;
        ASSERT_FALSE(e.spans.empty());
        EXPECT_EQ(e.spans[0].name, "stop_capture");
        EXPECT_TRUE(e.spans[0].fields.empty());
      }
      EXPECT_TRUE(found) << c.log;
    }
    EXPECT_FALSE(audio::is_capturing(h.state->recorder.session()));
    EXPECT_EQ(logs.contains("try_resume_auto_detect: no meeting audio active — nothing to resume"), c.resumes);

    exec("DROP TRIGGER IF EXISTS fault;");
    h.state->recorder.parked().lock()->clear();
    *h.state->pending_auto_start.lock() = std::nullopt;
  }
}

TEST_F(CaptureCommands, commands_stop_capture_stores_the_recordings_own_times_and_the_stops_title) {
  ASSERT_TRUE(storage::set_sync_state(db(), "access_token", "token-1"));  // an account is linked
  const fs::path main = audio_dir() / "meeting_9.wav";
  write_recording(main, 2000, true);
  place_session(main, 5 * 16000);
  // A time zone nine hours east of UTC, so a title in local time cannot pass for UTC.
  const char* saved_tz = std::getenv("TZ");
  const std::optional<std::string> restore_tz = saved_tz ? std::optional<std::string>(saved_tz) : std::nullopt;
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  auto r = h.call("stop_capture");
  const std::time_t after = std::time(nullptr);
  if (restore_tz) ::setenv("TZ", restore_tz->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(r) << r.error();
  // The answer's keys in their order.
  std::size_t at = 0;
  for (const char* key : {"\"sessionId\"", "\"audioPath\"", "\"durationSecs\"", "\"sampleRate\"", "\"speechSegments\"",
                          "\"startedAt\"", "\"endedAt\"", "\"meetingId\""}) {
    auto pos = r->find(key, at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  auto result = nlohmann::json::parse(*r);
  EXPECT_EQ(result["speechSegments"], nlohmann::json::parse("[[0.5,1.5]]"));
  EXPECT_EQ(result["startedAt"], "2024-05-02T10:00:00Z");
  auto m = storage::get_meeting_detail(db(), result["meetingId"].get<int64_t>()).value();
  // The title is the time of the stop, in UTC.
  auto utc_title = [](std::time_t t) {
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "Meeting %Y-%m-%d %H:%M", &parts);
    return std::string(buf);
  };
  const std::string t1 = utc_title(before), t2 = utc_title(after);
  EXPECT_TRUE(m.title == t1 || m.title == t2) << m.title;
  EXPECT_EQ(m.started_at, "2024-05-02T10:00:00+00:00");
  std::string ended = result["endedAt"];
  ended.replace(ended.size() - 1, 1, "+00:00");
  EXPECT_EQ(m.ended_at, ended);
  EXPECT_EQ(m.duration_secs, 5.0);
  EXPECT_EQ(m.audio_path, main.string());
  EXPECT_EQ(m.status, "captured");
  // Neither processing nor sync is started by a stop.
  EXPECT_TRUE(storage::list_pending_sync_entries(db(), 100)->empty());
  EXPECT_TRUE(h.events("processing-progress").empty());
}

// Without a session the stop answers the parked results, one per call, the last parked
// first; with none left it answers "already_stopped", and a recovery that fails answers its
// own failure, never "already_stopped".
TEST_F(CaptureCommands, commands_stop_capture_answers_parked_results_then_already_stopped) {
  auto parked_result = [&](const std::string& name, double secs) {
    test::park_result(h.state->recorder, audio_dir(), name, secs, kStart);
  };
  parked_result("earlier.wav", 50);
  parked_result("later.wav", 60);

  LogCapture logs;
  auto first = h.ok("stop_capture");
  EXPECT_EQ(first["audioPath"], (audio_dir() / "later.wav").string());
  ASSERT_TRUE(first["meetingId"].is_number_integer());
  auto second = h.ok("stop_capture");
  EXPECT_EQ(second["audioPath"], (audio_dir() / "earlier.wav").string());
  EXPECT_NE(second["meetingId"], first["meetingId"]);

  EXPECT_EQ(h.err("stop_capture"), "already_stopped");
  EXPECT_TRUE(logs.contains(log::Level::Info, "stop_capture: no active session — auto-stop likely handled it"));

  parked_result("stubborn.wav", 70);
  exec("CREATE TRIGGER fault BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  logs.clear();
  EXPECT_EQ(h.err("stop_capture"), kCreateFailed);
  EXPECT_EQ(h.err("stop_capture"), kCreateFailed);
  EXPECT_FALSE(logs.contains("stop_capture: no active session"));
  exec("DROP TRIGGER fault;");
  auto recovered = h.ok("stop_capture");
  EXPECT_EQ(recovered["audioPath"], (audio_dir() / "stubborn.wav").string());
  EXPECT_EQ(parked(), 0u);
}

// A meeting that began during a manual recording and is still going on is recorded
// automatically once the stop has stored the manual one.
TEST_F(CaptureCommands, commands_stop_capture_resumes_detection_when_the_meeting_goes_on) {
  processes->add(7, "/opt/Zoom/Zoom.exe");
  pa::AudioSessionInfo zoom;
  zoom.pid = 7;
  sessions->set_render(pa::EndpointRole::Console, std::vector{zoom});
  sessions->set_capture(pa::EndpointRole::Console, std::vector{zoom});
  *h.state->pending_auto_start.lock() = core::PendingAutoStart{"Zoom", 7};

  const fs::path main = audio_dir() / "manual.wav";
  write_recording(main, 2000, true);
  place_session(main, 5 * 16000);
  auto result = h.ok("stop_capture");
  ASSERT_TRUE(result["meetingId"].is_number_integer());
  auto started = h.wait_for_event("auto-recording-started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->payload["appName"], "Zoom");
  EXPECT_TRUE(audio::is_capturing(h.state->recorder.session()));
  EXPECT_TRUE(h.state->recorder.automatic_running());
  EXPECT_EQ(h.state->recorder.kind(), recorder::Kind::Automatic);
  // A page opened now names the app as the start's event did.
  auto health = h.ok("get_capture_health");
  EXPECT_EQ(health["kind"], "automatic");
  EXPECT_EQ(health["appName"], "Zoom");
}

}  // namespace
}  // namespace tw::test
