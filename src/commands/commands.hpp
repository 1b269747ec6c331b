// The page's commands: each group registers its handlers with the router; register_all
// registers every group.
#pragma once

#include "core/router.hpp"

namespace tw::commands {

// get_app_mode, update_tray_tooltip, get_telemetry_stats.
void register_app_commands(core::CommandRouter& router);
// get_settings, update_settings.
void register_settings_commands(core::CommandRouter& router);
// available_languages, install_language_pack.
void register_translation_commands(core::CommandRouter& router);
// available_models, download_model, available_llm_models, download_llm_model.
void register_model_commands(core::CommandRouter& router);
// diarization_model_status, download_diarization_models, check_whisperx_status,
// download_whisperx.
void register_installer_commands(core::CommandRouter& router);

// list_meetings, list_favorite_meetings, list_resumable_meetings, get_meeting,
// search_meetings, get_dates_with_meetings, rename_meeting, toggle_favorite,
// update_meeting_notes, update_meeting_description, delete_meeting, read_audio_file,
// get_daily_dashboard, update_daily_note.
void register_library_commands(core::CommandRouter& router);
// get_action_items, get_all_action_items, create/update/toggle/delete_action_item.
void register_action_item_commands(core::CommandRouter& router);
// Speakers, their voiceprints and the meetings' speaker tags.
void register_speaker_commands(core::CommandRouter& router);
// get_meeting_chat, ask_meeting_chat, clear_meeting_chat.
void register_chat_commands(core::CommandRouter& router);
// export_meeting_markdown, export_meeting_json.
void register_export_commands(core::CommandRouter& router);

// start_capture, get_capture_health, stop_capture.
void register_capture_commands(core::CommandRouter& router);
// process_meeting, transcribe_with_ai, regenerate_recap.
void register_processing_commands(core::CommandRouter& router);
// import_audio.
void register_import_commands(core::CommandRouter& router);
// toggle_auto_detect, get_auto_detect_status, diagnose_auto_detect,
// start_prompted_auto_recording, dismiss_auto_recording_prompt.
void register_detection_commands(core::CommandRouter& router);
// link_account, register_account, logout_account.
void register_account_commands(core::CommandRouter& router);
// get_sync_status, trigger_sync, account_service_reachable.
void register_sync_commands(core::CommandRouter& router);

// list_folder (the page's own file dialog).
void register_folder_commands(core::CommandRouter& router);

void register_all(core::CommandRouter& router);

}  // namespace tw::commands
