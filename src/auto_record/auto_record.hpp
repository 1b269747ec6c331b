// The automatic recording: what meeting detection does with the detector's events (warm-up
// captures, automatic recordings, prompts, the end of a meeting and capture cycling), the
// files and checks of an automatic recording (".autodetect" marker, false-alarm clean-up,
// loopback speech check), the resume after a manual capture, the single-consumer event
// loop and the background processing of stored automatic recordings.
//
// Ownership: the two flags of AppState (`auto_recording_active`,
// `provisional_capture_active`) always belong to one capture session, recorded by id in
// `auto_capture_owner`. Every decision asks which session runs and whether it is the one
// the automatic recording started, so stale flags never make the detector stop, cycle or
// delete a recording it did not start. Commands use the functions below rather than the
// raw flags.
#pragma once

#include "audio/detector_types.hpp"
#include "common/channel.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "records/capture.hpp"
#include "records/errors.hpp"
#include "records/library.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::auto_record {

// ---------------------------------------------------------------------------------------
// Files and checks

// A recording of this size or more is never deleted as a false alarm.
inline constexpr std::uintmax_t kProvisionalDeleteCapBytes = 3'145'728;

// A free "meeting_{unix ms}.wav" in the data folder's "audio" (created when missing), the
// settings' VAD switch, threshold and capture source, `pid` as the target process, and
// never the per-process loopback. Fails with the settings' storage error text.
std::expected<records::CaptureConfig, std::string> build_auto_capture_config(storage::Database& db,
                                                                             std::uint32_t pid);

// (The recording's files, its marker and their removal are recording_files'.)
// Discards a false alarm: nothing when the file is missing or empty, everything below the
// 3 MiB cap, nothing (marker included) from the cap on. `reason` goes to the log only.
void cleanup_provisional_capture(const std::filesystem::path& audio_path, std::string_view reason);
// Whether the other side spoke: at least 3 one-second windows of the "_lb.wav" companion
// with RMS >= 150. A recording without a readable companion passes; an empty one fails.
bool loopback_has_speech(const std::filesystem::path& audio_path);

// Ends a warm-up capture: clears both flags, then stops the warm-up session (only that
// one: a recording the user promoted meanwhile keeps running) and discards its files by
// the false-alarm rule of cleanup_provisional_capture (kept from the cap on).
void cancel_provisional_capture(core::Application& app, std::string_view app_name, std::string_view reason);

// Switching detection off (toggle_auto_detect, the application's quit): stops the detector
// thread and ends the warm-up capture it started, as a cancelled warm-up ends. The first
// form is for a caller that holds the control's lock.
void stop_meeting_detection(core::AppState& st, audio::DetectorControl& control);
void stop_meeting_detection(core::AppState& st);
// "auto-recording-started" {"appName","pid","sessionId","startedAt"}; a failed send is ignored.
void emit_auto_recording_started(core::Application& app, std::string_view app_name,
                                 const records::CaptureStarted& started, std::uint32_t pid);

// ---------------------------------------------------------------------------------------
// Ownership of the running session (for start_capture and stop_capture)

// start_capture's take-over: when the running session is a warm-up capture, it becomes a
// manual recording (both flags cleared, logs "Promoting provisional auto-detect capture
// to manual capture") and its id and start time are answered. Nothing otherwise: the
// command then starts a session of its own.
std::optional<records::CaptureStarted> promote_provisional_capture(core::AppState& state);

// stop_capture, after it stopped session `session_id`: true when that session was an
// automatic or warm-up recording (its false-alarm rules apply). Clears both flags and the
// owner record whenever they belong to that session or to one that is gone.
bool release_auto_capture(core::AppState& state, std::string_view session_id);

// Marks the running session `session_id` as the automatic recording's (a warm-up when
// `provisional`) and sets the matching flag. Called right after such a session started.
void adopt_auto_capture(core::AppState& state, const std::string& session_id, bool provisional);

// Whether the automatic recording owns the running session, and as what.
enum class RecordingKind { Nothing, Manual, Warmup, Automatic };
RecordingKind current_recording_kind(core::AppState& state);

// ---------------------------------------------------------------------------------------
// A stopped recording that the user started, stored by the stop command's rules

// What became of it: the stored meeting, and the text a stop answers in place of the
// result (the recording held no audio, ended early, or its meeting row could not be
// written; in that last case it is `parked` in `pending_auto_stops` for recovery).
struct StoredRecording {
  std::optional<std::int64_t> meeting_id;
  std::optional<std::string> error;
  bool parked = false;
};

// The main file is there and holds 1000 bytes or more.
bool recording_has_audio(const std::filesystem::path& audio_path);

// Stores the result as the meeting `title`; on failure no row remains and the answer's
// text ("Recording saved to disk but database write failed: ..." / "... could not be
// finalized: ...") is returned. `recovery`: the result came off the parked list (its own
// log texts).
std::expected<std::int64_t, std::string> write_recording_row(core::AppState& st, const records::CaptureResult& result,
                                                             const std::string& title, bool recovery);

// Never discarded as a false alarm: a recording without audio is removed ("Recording
// failed ..." / "Recording stopped too quickly ..."); any other becomes the meeting
// `title` (its marker removed), also one that ended early on its own ("Recording stopped
// early: {}. ..."); a row that cannot be written parks the result and its text is the
// error. stop_capture and the end of a detected meeting both store this way.
StoredRecording store_stopped_recording(core::AppState& st, const records::CaptureResult& result,
                                        const std::string& title);

// ---------------------------------------------------------------------------------------
// The automatic recording

// The full processing flow as the processing tasks call it (tests put a fake here).
using ProcessFlow =
    std::function<std::expected<records::MeetingDetail, records::PipelineError>(core::AppState&, std::int64_t,
                                                                                const core::ProgressCallback&)>;

struct AutoDetectOptions {
  // Empty: process_meeting_flow with the production options.
  ProcessFlow process_flow;
};

// Does everything one detector event calls for (start, promote, cancel, stop, cycle,
// remember, prompt) and returns; never fails.
void handle_meeting_event(core::Application& app, audio::DetectorEvent event, const AutoDetectOptions& options = {});

// After a manual capture stopped: when a meeting was noted meanwhile and meeting audio
// with input evidence is still active, starts an automatic recording of it. Never fails
// and never touches the recording that was just stopped.
void try_resume_auto_detect(core::Application& app, core::AppState& state);

// The processing tasks: the full flow for a stored automatic recording; a failure stores
// "failed" with "Processing failed: {}" and sends a last "processing-progress" with step
// "failed". They block their thread for the whole flow.
void auto_process_meeting(core::Application& app, std::int64_t meeting_id, const AutoDetectOptions& options = {});
void auto_process_cycled_meeting(core::Application& app, std::int64_t meeting_id,
                                 const AutoDetectOptions& options = {});

// The channel's single consumer: handles one event at a time, each to its end, until the
// channel closes (every sender gone) or the application state is gone.
void auto_detect_event_loop(core::Application& app, common::Receiver<audio::DetectorEvent> events,
                            const AutoDetectOptions& options = {});

// The start-up hook's seam: runs the loop on a thread of its own ("tw-auto-detect"), kept
// in the state and joined when the state ends.
void start_auto_detect_event_loop(core::Application& app, common::Receiver<audio::DetectorEvent> events,
                                  AutoDetectOptions options = {});

}  // namespace tw::auto_record
