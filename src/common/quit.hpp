// The program's orderly quit as one process-wide stop signal: set once when the quit
// begins, before the child processes are ended, and never cleared. Every long job (the
// processing flows, exports, imports, downloads, the child processes' starts) checks it
// between its steps, and a step that ends because of it is cancelled, not failed: nothing
// it made is stored. The temporary files being written when it comes are removed with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::common {

// Sets the signal, for good, and removes every temporary file still registered below;
// from then on no file is registered. Process-wide: only the real process quits.
void request_quit();
bool quit_requested();

// How the quit is named in the texts of what it cut short.
inline constexpr std::string_view kQuitting = "the program is quitting";

// What a job or a child run cut short by the quit reports: "<what> cancelled: the program
// is quitting".
std::string cancelled_by_quit(std::string_view what);

// A temporary file being written (an export, an imported copy) that the quit removes if
// it is still there; registered until its writer drops it (renamed into place or removed
// by the writer), and dropped at the latest when the registration is destroyed.
class QuitRemoval {
 public:
  QuitRemoval() = default;
  ~QuitRemoval() { drop(); }
  QuitRemoval(QuitRemoval&& other) noexcept;
  QuitRemoval& operator=(QuitRemoval&& other) noexcept;
  QuitRemoval(const QuitRemoval&) = delete;
  QuitRemoval& operator=(const QuitRemoval&) = delete;
  void drop();

 private:
  friend std::expected<QuitRemoval, int> remove_at_quit(const std::filesystem::path& file);
  std::filesystem::path file_;
};

// Registers `file`, best before it is created: a quit from then on removes it. ECANCELED
// once the quit has begun: nothing new is written then. A writer that creates the file
// after registering checks quit_requested() once it exists, since a quit in between found
// nothing to remove.
std::expected<QuitRemoval, int> remove_at_quit(const std::filesystem::path& file);

}  // namespace tw::common
