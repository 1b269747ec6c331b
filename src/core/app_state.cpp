// AppState construction and the small operations the processing pipeline uses with it.
#include "core/app_state.hpp"

#include "audio/meeting_detector.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/unfinished.hpp"
#include "core/app_config.hpp"
#include "storage/meetings.hpp"

namespace tw::core {

namespace {
constexpr const char* kAppStateTarget = "tallywick_lib::pipeline";
}

AppState::~AppState() {
  // The background transcription works from the state: it ends first.
  live_transcription.reset();
  // The auto-detect event loop ends once every sender of its channel is gone: the
  // detector's (stopped here) and the state's own.
  {
    auto control = detector_control.lock();
    audio::stop_meeting_detector(*control);
  }
  detector_events_tx = common::Sender<audio::DetectorEvent>();
  if (auto_detect_thread && auto_detect_thread->joinable()) {
    if (auto_detect_thread->get_id() == std::this_thread::get_id()) auto_detect_thread->detach();
    else auto_detect_thread->join();
  }
  // The sync thread is never joined; dropping the stop signals (members) stops it.
  if (sync_thread && sync_thread->joinable()) sync_thread->detach();
}

bool portable_marker_present(const std::optional<std::filesystem::path>& exe_path) {
  if (!exe_path || !exe_path->has_parent_path()) return false;
  return path_exists(exe_path->parent_path() / ".portable");
}

std::expected<NewAppState, records::StorageError> new_app_state(const std::filesystem::path& data_dir,
                                                                const AppStateOptions& options) {
  bool portable = portable_marker_present(options.exe_path ? options.exe_path() : std::nullopt);

  auto db = storage::open_database(data_dir);
  if (!db) return std::unexpected(db.error());

  auto state = std::make_unique<AppState>();
  state->db = std::move(*db);
  state->data_dir = data_dir;
  state->portable = portable;
  state->models_dir = data_dir / "models";
  state->bin_dir = data_dir / "bin";
  std::error_code ec;
  std::filesystem::create_directories(state->models_dir, ec);
  std::filesystem::create_directories(state->bin_dir, ec);
  if (options.make_whisper_engine) {
    *state->transcription_engine.lock() = options.make_whisper_engine(state->models_dir, state->bin_dir);
  }

  // The recovery logs each outcome with its own count; only its failure is told here.
  if (auto recovered = storage::recover_stale_processing(*state->db); !recovered)
    log::warn(kAppStateTarget, fmt::format("Startup: recover_stale_processing failed: {}", recovered.error().message()));
  // An import that a quit or a crash cut short left its temporary copy, which no meeting lists.
  if (auto removed = storage::remove_partial_imports(*state->db); removed > 0)
    log::warn(kAppStateTarget, "Startup: removed unfinished import copies", {{"count", removed}});
  // An export that a kill cut short left its temporary file beside the user's file.
  if (auto removed = unfinished::remove_leftovers(data_dir); removed > 0)
    log::warn(kAppStateTarget, "Startup: removed unfinished export files", {{"count", removed}});

  auto [tx, rx] = common::unbounded_channel<audio::DetectorEvent>();
  state->detector_events_tx = std::move(tx);
  return NewAppState{std::move(state), std::move(rx)};
}

records::PipelineError engine_poisoned_error(Lock<std::shared_ptr<transcription::WhisperEngine>>::Guard guard) {
  { auto released = std::move(guard); }
  return records::PipelineError::step_failed("transcription", "engine mutex poisoned");
}

void PipelineProgress::operator()(std::string_view step, std::uint32_t step_number, std::uint32_t total_steps,
                                  std::string_view message) const {
  if (!callback_ || !*callback_) return;
  (*callback_)(records::ProcessingProgress{meeting_id_, std::string(step), step_number, total_steps,
                                           std::string(message)});
}

}  // namespace tw::core
