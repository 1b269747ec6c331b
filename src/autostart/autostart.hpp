// Start at log-in: the current user's XDG autostart entry
// $XDG_CONFIG_HOME/autostart/Tallywick.desktop, whose Exec= starts the executable with
// " --minimized".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tw::autostart {

struct AutostartEnv {
  // The folder that holds "autostart"; nothing selects $XDG_CONFIG_HOME, else ~/.config.
  std::optional<std::filesystem::path> config_home;
  // The running executable's path; nothing selects /proc/self/exe.
  std::function<std::expected<std::filesystem::path, std::string>()> exe_path;
  // Removes the entry's file; nothing selects unlink(2).
  std::function<std::error_code(const std::filesystem::path&)> remove_entry;
};

// The entry's file for this environment.
std::filesystem::path autostart_entry_path(const AutostartEnv& env = {});

// The Exec= value for an executable: its quoted path followed by " --minimized".
std::string exec_line(const std::filesystem::path& exe);

// Makes the entry present (true) or absent (false). An existing entry is left as it is.
// Errors: "Failed to get current exe path: {}", "Failed to open registry Run key: {}",
// "Failed to set registry value: {}", "Failed to remove registry value: {}".
std::expected<void, std::string> set_autostart(bool enabled, const AutostartEnv& env = {});

// Whether the entry is present (a readable regular file).
bool autostart_present(const AutostartEnv& env = {});

}  // namespace tw::autostart
