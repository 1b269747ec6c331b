// Registration of every command group.
#include "commands/commands.hpp"

namespace tw::commands {

void register_all(core::CommandRouter& router) {
  register_app_commands(router);
  register_settings_commands(router);
  register_translation_commands(router);
  register_model_commands(router);
  register_library_commands(router);
  register_action_item_commands(router);
  register_speaker_commands(router);
  register_export_commands(router);
  register_chat_commands(router);
  register_installer_commands(router);
  register_capture_commands(router);
  register_processing_commands(router);
  register_import_commands(router);
  register_detection_commands(router);
  register_account_commands(router);
  register_sync_commands(router);
  register_folder_commands(router);
  // Later groups add their own register_*_commands here.
}

}  // namespace tw::commands
