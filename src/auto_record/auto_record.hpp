// The automatic recording: what meeting detection does with the detector's events (warm-up
// captures, automatic recordings, prompts, the end of a meeting and capture cycling), the
// resume after a manual capture, the single-consumer event loop and the background
// processing of stored automatic recordings. The session, its ownership and what becomes
// of a stopped recording are the recorder's (recorder/recorder.hpp).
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
// Starting and ending meeting detection's recordings

// A free "meeting_{unix ms}.wav" in the data folder's "audio" (created when missing), the
// settings' VAD switch, threshold and capture source, `pid` as the target process, and
// never the per-process loopback. Fails with the settings' storage error text.
std::expected<records::CaptureConfig, std::string> build_auto_capture_config(storage::Database& db,
                                                                             std::uint32_t pid);

// Ends a warm-up capture as the recorder's cancel_warmup ends it (its files discarded as a
// false alarm, kept from the size cap on).
void cancel_provisional_capture(core::Application& app, std::string_view app_name, std::string_view reason);

// Switching detection off (toggle_auto_detect, the application's quit): stops the detector
// thread, ends the warm-up capture it started, as a cancelled warm-up ends, and closes the
// open meeting prompt (no end of its meeting would be seen any more). The first form is for
// a caller that holds the control's lock.
void stop_meeting_detection(core::AppState& st, audio::DetectorControl& control);
void stop_meeting_detection(core::AppState& st);
// "auto-recording-started" {"appName","pid","sessionId","startedAt","elapsedSecs"}: the
// recording's start (a confirmed warm-up's own start) and the seconds since then on the
// program's clock, which a page whose clock differs counts from. A failed send is ignored.
void emit_auto_recording_started(core::Application& app, std::string_view app_name,
                                 const records::CaptureStarted& started, std::uint32_t pid);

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
// with input evidence is still active, starts an automatic recording of it (in prompt mode
// asks about it instead). Never fails and never touches the recording that was just stopped.
void try_resume_auto_detect(core::Application& app, core::AppState& state);

// The user's answers to the open meeting prompt (prompt mode). Accepting starts the
// automatic recording of the prompt's meeting, which then ends, is judged, stored and
// processed as any automatic recording; dismissing records nothing and asks no more until
// that meeting ends. A prompt that no longer stands (its meeting ended, a newer prompt
// replaced it, it was answered, detection was switched off, an id never given) is refused
// with a sentence saying why, and so is accepting while a recording runs; a refusal changes
// nothing.
std::expected<void, std::string> accept_meeting_prompt(core::Application& app, core::AppState& state,
                                                       std::string_view prompt_id);
std::expected<void, std::string> dismiss_meeting_prompt(core::AppState& state, std::string_view prompt_id);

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
