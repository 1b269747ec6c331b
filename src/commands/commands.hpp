// The page's commands: each group registers its handlers with the router; register_all
// registers every group.
#pragma once

#include "lib/router.hpp"

namespace tw::commands {

// get_app_mode, update_tray_tooltip, get_telemetry_stats.
void register_app_commands(lib::CommandRouter& router);
// get_settings, update_settings.
void register_settings_commands(lib::CommandRouter& router);
// available_languages, install_language_pack.
void register_translation_commands(lib::CommandRouter& router);
// available_models, download_model, available_llm_models, download_llm_model.
void register_model_commands(lib::CommandRouter& router);

void register_all(lib::CommandRouter& router);

}  // namespace tw::commands
