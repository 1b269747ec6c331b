// Registration of every command group.
#include "commands/commands.hpp"

namespace tw::commands {

void register_all(lib::CommandRouter& router) {
  register_app_commands(router);
  // Later groups add their own register_*_commands here.
}

}  // namespace tw::commands
