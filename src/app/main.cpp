// Process entry of the tallywick executable: the shell with the program's commands.
#include "commands/commands.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  tw::lib::ShellExtensions extensions;
  extensions.register_commands = tw::commands::register_all;
  return tw::lib::process_main(argc, argv, std::move(extensions));
}
