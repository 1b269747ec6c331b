// set_autostart over the XDG autostart folder.
#include "autostart/autostart.hpp"

#include "common/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tw::autostart {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tallywick_lib::autostart";
constexpr const char* kEntryName = "Tallywick.desktop";

fs::path config_home(const AutostartEnv& env) {
  if (env.config_home) return *env.config_home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

std::expected<fs::path, std::string> current_exe(const AutostartEnv& env) {
  if (env.exe_path) return env.exe_path();
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

// Quoting of one Exec= argument: inside double quotes, '"', '`', '$' and '\' take a
// backslash; '%' is doubled; then the value's own escaping doubles every backslash.
std::string quote_exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

fs::path autostart_entry_path(const AutostartEnv& env) { return config_home(env) / "autostart" / kEntryName; }

std::string exec_line(const fs::path& exe) { return fmt::format("{} --minimized", quote_exec_argument(exe.string())); }

bool autostart_present(const AutostartEnv& env) {
  fs::path entry = autostart_entry_path(env);
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;
  std::ifstream in(entry);
  return in.good();
}

std::expected<void, std::string> set_autostart(bool enabled, const AutostartEnv& env) {
  bool present = autostart_present(env);
  if (present == enabled) return {};
  fs::path entry = autostart_entry_path(env);

  if (!enabled) {
    // Removing: the entry must really be gone afterwards, so any failure other than
    // "already gone" is reported.
    std::error_code err = env.remove_entry ? env.remove_entry(entry)
                                           : (::unlink(entry.c_str()) == 0 ? std::error_code()
                                                                           : std::error_code(errno, std::generic_category()));
    if (err == std::errc::no_such_file_or_directory) return {};
    if (err) return std::unexpected(fmt::format("Failed to remove registry value: {}", err.message()));
    log::info(kTarget, "Auto-start disabled");
    return {};
  }

  auto exe = current_exe(env);
  if (!exe) return std::unexpected(fmt::format("Failed to get current exe path: {}", exe.error()));
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to open registry Run key: {}", ec.message()));

  std::string exec = exec_line(*exe);
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Tallywick\nComment=Start Tallywick minimised to the tray\n"
      "Exec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      exec);
  // Written beside the entry and renamed over it, so a half-written entry never exists
  // and an entry that is not a readable file (counted as absent) is replaced.
  fs::path tmp = entry;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return std::unexpected(fmt::format("Failed to set registry value: cannot write {}", tmp.string()));
    }
  }
  fs::rename(tmp, entry, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(fmt::format("Failed to set registry value: {}", ec.message()));
  }
  log::info(kTarget, fmt::format("Auto-start enabled: {}", exec));
  return {};
}

}  // namespace tw::autostart
