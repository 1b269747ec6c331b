// Results made from a recording while it is still being made (the transcripts of its
// finished chunks), kept in the scratch root until the processing of that recording takes
// them. Each is kept under a key its maker derives from everything the result depends on,
// so that a result is only ever taken for exactly the work it stands in for. A recording
// takes new results only while it is open (from its live work's start to its stop); its
// results go when its processing has used them, when its files are removed (a discard, a
// false alarm) and at the quit (with the scratch root).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::live_results {

// The recording is being made: results for it are kept from now on. `on_close` is called
// once when it stops (its work under way is no longer of use).
void open(const std::filesystem::path& recording, std::function<void()> on_close = {});
// The recording has stopped: what is kept stays for its processing, nothing new is kept.
void close(const std::filesystem::path& recording);
// Keeps a copy of `file` under `key` for the open `recording`; the cause when it was not
// kept (the recording stopped, the quit began, the disk refused the copy).
std::expected<void, std::string> keep(const std::filesystem::path& recording, std::string_view key,
                                      const std::filesystem::path& file);
// Copies the result kept under `key` to `copy_to`; false when there is none (or the copy
// failed, which leaves nothing at `copy_to`).
bool take(const std::filesystem::path& recording, std::string_view key, const std::filesystem::path& copy_to);
// Whether any result is kept for `recording`.
bool any(const std::filesystem::path& recording);
// Removes every result kept for `recording` and its folder.
void forget(const std::filesystem::path& recording);
// Removes the results kept for `recording` whose key's first line is `kind` (a kind of work,
// such as the chunk transcripts, that its one user has used or let go); the rest stay. The
// folder goes when nothing else is kept in it.
void forget_kind(const std::filesystem::path& recording, std::string_view kind);
// Forgets what is kept for `recording` when it goes out of scope: what a processing run
// did not use by its end is of no use after it.
struct ForgetAtEnd {
  std::filesystem::path recording;
  explicit ForgetAtEnd(std::filesystem::path r) : recording(std::move(r)) {}
  ForgetAtEnd(const ForgetAtEnd&) = delete;
  ForgetAtEnd& operator=(const ForgetAtEnd&) = delete;
  ~ForgetAtEnd() { forget(recording); }
};

// The folder of the results kept for `recording`, when there is one.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& recording);

}  // namespace tw::live_results
