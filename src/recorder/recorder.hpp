// The recorder: the one capture session of the application and every rule of what becomes
// of it — starting it (manual, automatic, warm-up, and a warm-up taken over), stopping it,
// the judgement of a stopped recording, storing it as a meeting, parking a result whose
// meeting row could not be written and taking it up again, and the recovery at start of
// recordings that no meeting points to.
//
// Ownership: which session the automatic recording started is recorded by id, with two
// flags (automatic / warm-up) that always belong to that session. Every decision asks which
// session runs and whether it is that one, so stale flags never make meeting detection
// stop, cycle or delete a recording it did not start.
#pragma once

#include "audio/session.hpp"
#include "common/poison_mutex.hpp"
#include "records/capture.hpp"
#include "records/errors.hpp"
#include "storage/database.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw::recorder {

// A stopped recording's main file must hold this many bytes to be worth storing.
inline constexpr std::uintmax_t kMinRecordingBytes = 1000;
// An automatic recording shorter than this is a false alarm (a notification sound).
inline constexpr double kMinAutomaticSecs = 45.0;
// A recording of this size or more is never deleted as a false alarm.
inline constexpr std::uintmax_t kFalseAlarmKeepBytes = 3'145'728;

// What runs in the session slot, as far as meeting detection is concerned.
enum class Kind { Nothing, Manual, Warmup, Automatic };

// Where a stopped recording comes from. It picks the edges of the rules and the log texts;
// a recording the user started is stored with the stop's texts wherever it ends.
enum class Context {
  StopCommand,   // the user's stop
  MeetingEnded,  // meeting detection saw its meeting end
  Cycle,         // a new meeting began during an automatic recording: the old one ends
  Recovery,      // a parked result, taken up by a later stop
};

// The judgement of a stopped recording.
struct Store {
  bool operator==(const Store&) const = default;
};
struct Discard {
  enum class Reason { TooShort, NoLoopbackSpeech };
  Reason reason = Reason::TooShort;
  bool operator==(const Discard&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Judgement = std::variant<Store, Discard, Empty>;

// Empty: the main file is missing or under kMinRecordingBytes (a cycle wants more than
// that). A recording that holds audio and that meeting detection started is then a false
// alarm when it is shorter than kMinAutomaticSecs or the other side never spoke; the
// user's stop of one that ended early on its own keeps it whatever its length. Everything
// else is stored.
Judgement judge(const records::CaptureResult& result, Context context, bool automatic);

// Whether the other side spoke: at least 3 one-second windows of the "_lb.wav" companion
// with RMS >= 150. A recording without a readable companion passes; an empty one fails.
bool loopback_has_speech(const std::filesystem::path& audio_path);

// Discards a false alarm: everything when the file is missing or empty, everything below
// kFalseAlarmKeepBytes, nothing (marker included) from there on. `reason` goes to the log.
void discard_false_alarm(const std::filesystem::path& audio_path, std::string_view reason);

// How a stopped recording is to be stored.
struct StoreRequest {
  Context context = Context::StopCommand;
  // Meeting detection started it (its false-alarm rules apply).
  bool automatic = false;
  // The meeting's title.
  std::string title;
  // Meeting detection's app, for the log lines of its recordings.
  std::string app;
};

// What became of a stopped recording.
struct Stored {
  Judgement judgement;
  std::optional<std::int64_t> meeting_id;
  // Why it was not stored or what its meeting must be told, as the context tells it: a
  // stop's answer (no audio, a false alarm, ended early, a row that could not be
  // written), meeting detection's discard reason.
  std::optional<std::string> error;
  // Its meeting row could not be written: it waits on the parked list for a later stop.
  bool parked = false;
};

// A stopped session and whether meeting detection had started it.
struct Stopped {
  records::CaptureResult result;
  bool automatic = false;
};

// What the capture-health answer tells of the recorder: whether it captures, why a
// recording ended on its own, whether the loopback is silent and, while a recording runs,
// who started it, whether its audio flows and since when. `recording_file` is the running
// recording's file once its audio flows (empty before), for the live transcript's reach.
struct Health {
  records::CaptureHealth capture;
  std::filesystem::path recording_file;
};

class Recorder {
 public:
  // The environment every capture session starts in (tests put a fake audio backend here).
  audio::SessionOptions options;

  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The session slot itself, for its health and for quitting.
  audio::CaptureSessionSlot& session() { return slot_; }

  // The user's start: a running warm-up capture becomes this recording (its file, not the
  // config's); otherwise a session starts in `audio_dir` (created when missing) under the
  // config's file name, or a new "meeting_<ms>.wav", never over an earlier recording.
  std::expected<records::CaptureStarted, std::string> start_manual(const std::filesystem::path& audio_dir,
                                                                   records::CaptureConfig config);
  // Meeting detection's start: the session, its ".autodetect" marker for `app`/`pid`, and
  // the ownership as a warm-up (`warmup`) or an automatic recording.
  std::expected<records::CaptureStarted, records::AudioError> start_automatic(const records::CaptureConfig& config,
                                                                             std::string_view app, std::uint32_t pid,
                                                                             bool warmup);

  // start_manual's take-over: when the running session is a warm-up capture, it becomes a
  // manual recording (flags cleared, marker removed) and its id and start are answered.
  std::optional<records::CaptureStarted> promote_to_manual();
  // Meeting detection confirmed its warm-up: the same session is now the automatic
  // recording. Nothing (ownership cleared) when the warm-up's session is gone.
  std::optional<records::CaptureStarted> confirm_warmup();

  // The user's stop: the running session's result, and whether meeting detection had
  // started it. The ownership is cleared whenever it belongs to that session or to one
  // that is gone.
  std::expected<Stopped, records::AudioError> stop();
  // Stops meeting detection's own session (its warm-up when `warmup`), clearing the
  // ownership whatever it finds; nothing when that session is not the one running.
  std::optional<records::CaptureResult> stop_own(bool warmup);
  // Stops whatever session runs (the ownership cleared first).
  std::optional<records::CaptureResult> stop_running();
  // At quit: stops the session still running, if any, so that its files are whole (the
  // process exits without running destructors, and only a stopped session writes the true
  // WAV sizes). Nothing of it is stored here: the next start registers the recording.
  void stop_before_exit();
  // Ends a warm-up capture: stops only the warm-up session (a recording the user promoted
  // meanwhile keeps running) and discards its files as a false alarm. One at a time.
  void cancel_warmup(std::string_view app, std::string_view reason);

  // What runs now; ownership that lost its session is cleared on the way.
  Kind kind();
  // The recorder's state for the capture-health answer.
  Health health();
  // Whether stop() would answer `automatic` for `session_id`, clearing ownership as stop()
  // does (for a caller that stopped the session through the slot itself).
  bool release(std::string_view session_id);
  // Marks the running session `session_id` as meeting detection's, started for `app`.
  void adopt(const std::string& session_id, bool warmup, std::string_view app = {});
  // The app meeting detection started the running recording for; empty for the user's.
  std::string app();
  bool warmup_running() const { return warmup_.load(); }
  bool automatic_running() const { return automatic_.load(); }

  // Judges the stopped recording and does what the judgement says: removes an empty one,
  // discards a false alarm, or stores the meeting row (its marker removed), parking the
  // result when the row cannot be written. The context picks the log texts.
  Stored store(storage::Database& db, records::CaptureResult result, const StoreRequest& request);
  // Stores the last parked result as the meeting `title`; one that still cannot be stored
  // goes back on the list and its failure is the answer. Nothing when none is parked.
  std::optional<std::expected<records::CaptureResult, std::string>> recover_parked(storage::Database& db,
                                                                                   const std::string& title);
  // Results whose meeting row could not be stored (a stack: the last parked is taken
  // first). A result is parked without its meeting id.
  common::PoisonMutex<std::vector<records::CaptureResult>>& parked() { return parked_; }

 private:
  struct Owner {
    std::string session_id;
    bool warmup = false;
    std::string app;
  };
  void set_flags(bool warmup);
  void clear_flags();
  void clear_owner(std::optional<Owner>& owner);
  void park(records::CaptureResult result);

  audio::CaptureSessionSlot slot_;
  // Lock order: the owner record first, then (inside) the session slot.
  common::PoisonMutex<std::optional<Owner>> owner_{std::nullopt};
  std::atomic<bool> automatic_{false};
  std::atomic<bool> warmup_{false};
  common::PoisonMutex<std::vector<records::CaptureResult>> parked_{{}};
  std::mutex cancelling_;
};

// The title of a recording the user stopped, "Meeting YYYY-MM-DD HH:MM": the time of the
// stop, in UTC whatever the machine's time zone.
std::string meeting_title_now();

// Registers recordings in the audio folder that no meeting points to; never fails. A short
// one that still carries its ".autodetect" marker was a warm-up cut off by a quit or a
// crash and is deleted; headers a crash left unfinished are mended first.
std::uint32_t recover_orphaned_audio(storage::Database& db);

}  // namespace tw::recorder
