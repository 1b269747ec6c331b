// The files of one recording in the audio folder: the main file's name ("meeting_{ms}.wav"),
// the per-source files beside it ("{stem}_mic.wav", "{stem}_lb.wav"), the ".autodetect"
// marker of an automatic recording, the choice of a free name, and their removal. Every
// part of the program that names, finds or removes these files asks here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::recording_files {

// "meeting_{unix_ms}.wav": the name of a recording that started at `unix_ms`.
std::string file_name_for(std::int64_t unix_ms);
// The current time in whole milliseconds since 1970, the {ms} of a new recording's name.
std::int64_t unix_ms_now();
// The start in a name "meeting_{n}.wav", {n} a decimal integer with an optional sign;
// nothing for any other name.
std::optional<std::int64_t> start_ms_from_name(std::string_view file_name);
// Whether a file name of the audio folder is a main recording: "meeting_*.wav" and none of
// the per-source files.
bool is_main_recording_name(std::string_view file_name);

struct SourceFiles {
  std::filesystem::path mic;
  std::filesystem::path lb;
};

// The per-source files of a main recording: "{stem}_mic.wav" and "{stem}_lb.wav" in its
// folder ("." when the path names none).
SourceFiles source_files(const std::filesystem::path& main);
// The microphone file of the recording `file` belongs to, `file` being the main file or one
// of its per-source files (the "_lb"/"_mic" ends of its stem are taken off first).
std::filesystem::path mic_file_of(const std::filesystem::path& file);

// Whether a run has audio of the recording to transcribe: the main file, or else one of
// its per-source files (what processing falls back to), is a regular file.
bool audio_on_disk(const std::filesystem::path& main);

// The marker beside an automatic recording: its whole file name + ".autodetect".
std::filesystem::path marker_path(const std::filesystem::path& main);
// Writes {"appName","createdAt","kind":"auto-detect-provisional","pid"}; a failure is
// logged (WARN) and otherwise ignored.
void write_marker(const std::filesystem::path& main, std::string_view app, std::uint32_t pid);
// Removes the marker; a missing marker is no error and logs nothing.
void remove_marker(const std::filesystem::path& main);

// True when a recording named `main` would overwrite something: the file itself, one of
// its per-source files or its marker (a link counts, also one that leads nowhere).
bool name_taken(const std::filesystem::path& main);

// How many numbered names a new recording tries before it gives up.
inline constexpr int kMaxNameTries = 1000;
// A free path in `folder` for a recording named `file_name`: the name itself, else
// "{stem}-2{ext}", "{stem}-3{ext}", ... so that no earlier recording is overwritten; fails
// after kMaxNameTries taken names.
std::expected<std::filesystem::path, std::string> free_path(const std::filesystem::path& folder,
                                                            const std::string& file_name);
// A free "meeting_{ms}.wav" in `folder`: from `unix_ms` on, one millisecond later while the
// name is taken (two recordings begun within one millisecond never share a file).
std::filesystem::path free_timed_path(const std::filesystem::path& folder, std::int64_t unix_ms);

// Removes the per-source files and the marker of `main`; missing files and failures are
// passed over. For a recording whose main file goes (or went) by its owner's rules.
void remove_side_files(const std::filesystem::path& main);

// Why a whole recording is removed; it names the recording in the DEBUG lines.
enum class Removal {
  Empty,        // it holds no audio: "Deleted empty main audio file" / "... channel file"
  FalseAlarm,   // an automatic recording that was no meeting: "Deleted provisional ..."
};
// Removes the main file, its per-source files and its marker, with a DEBUG line for each
// file that was there (the marker's as remove_marker logs it).
void remove_recording(const std::filesystem::path& main, Removal why);

}  // namespace tw::recording_files
