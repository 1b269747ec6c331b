// The two ways an automatic recording's stopped capture ends: at the end of its meeting
// and when a new meeting cycles it. The recorder judges and stores it; these send the
// events, the usage event and the processing task. Separate from the stop so that the
// whole ending can be exercised on prepared files.
#pragma once

#include "core/app_state.hpp"
#include "core/application.hpp"
#include "auto_record/auto_record.hpp"
#include "records/capture.hpp"

#include <string>

namespace tw::auto_record::detail {

// The recorder's judgement and store as the meeting "{app} Meeting", with its events, usage
// event and processing task; a failed store parks the result.
void finish_ended_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                            records::CaptureResult result, const AutoDetectOptions& options);
// The same for the old recording of a cycle (named after the new meeting's app), with the
// cycle's events; discards send no event.
void finish_cycled_recording(core::Application& app, core::AppState& st, const std::string& app_name,
                             records::CaptureResult old, const AutoDetectOptions& options);

}  // namespace tw::auto_record::detail
