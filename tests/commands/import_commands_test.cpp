// import_audio through the harness: the copy's and the meeting's names, the stored lengths,
// repeated imports, real audio files taken as they are into private copies that read back,
// what does not decode, and the quit's answer. The store's refusals of files (the kernel's
// and the program's own, links, empty audio, odd rates, a full disk) are tested in
// tests/storage.
#include "common/base64.hpp"
#include "common/quit.hpp"
#include "platform/secrets/secrets.hpp"
#include "storage/meetings.hpp"
#include "support/audio_files.hpp"
#include "support/command_harness.hpp"
#include "support/foreign_audio.hpp"
#include "support/recorded_audio.hpp"
#include "support/wav_bytes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

namespace tw::test {
namespace {

namespace fs = std::filesystem;

class ImportCommand : public ::testing::Test {
 protected:
  ImportCommand() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", h.tmp.path().c_str(), 1);
  }
  ~ImportCommand() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  storage::Database& db() { return *h.state->db; }
  fs::path audio_dir() { return h.data_dir() / "audio"; }
  int64_t rows() {
    auto conn = storage::lock_connection(db());
    return conn->query_int64("SELECT COUNT(*) FROM meetings").value_or(-1);
  }
  std::size_t files() {
    if (!fs::exists(audio_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(audio_dir()), {}));
  }
  // A real recording's bytes, made once per test.
  const std::string& wav_bytes() {
    if (wav_.empty()) wav_ = read_file(make_speech_wav(h.tmp.path() / "made" / "speech.wav"));
    return wav_;
  }
  CommandHarness h;
  std::string wav_;
  std::optional<std::string> saved_home_;
};

TEST_F(ImportCommand, commands_import_names_the_copy_and_the_meeting_after_the_source) {
  struct Case {
    std::string file;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"standup.m4a", "Imported: standup"},
      {"weekly sync.mp3", "Imported: weekly sync"},
      {"a.b.wav", "Imported: a.b"},
      {"notes.txt", "Imported: notes"},  // audio under another name: the content decides
      {".hidden", "Imported: .hidden"},
  };
  // The audio folder does not exist yet: the first import makes it.
  fs::remove_all(audio_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = write_file(h.tmp.path() / "picked" / c.file, wav_bytes());
    auto id = h.ok("import_audio", {{"filePath", source.string()}});
    ASSERT_TRUE(id.is_number_integer());
    auto m = storage::get_meeting_detail(db(), id.get<int64_t>()).value();
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.status, "captured");
    EXPECT_GT(m.duration_secs, 0.5);  // the recording's length (its value: the duration test)
    EXPECT_EQ(m.ended_at, "");
    const fs::path copy = m.audio_path;
    EXPECT_EQ(copy.parent_path(), audio_dir());
    std::smatch match;
    const std::string name = copy.filename().string();
    ASSERT_TRUE(std::regex_match(name, match, std::regex("^import_([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                          "[0-9a-f]{12})_(.*)$")))
        << name;
    EXPECT_EQ(match[2].str(), c.file);
    // The row's own UUID is a different one.
    EXPECT_NE(match[1].str(), m.uuid);
    EXPECT_EQ(read_file(copy), wav_bytes());
    EXPECT_EQ(read_file(source), wav_bytes());
  }
  EXPECT_EQ(files(), cases.size());
}

TEST_F(ImportCommand, commands_import_stores_the_duration_the_file_tells) {
  struct Case {
    const char* file;
    int rate;
    int channels;
    double secs;
  };
  const std::vector<Case> cases = {
      {"phone.wav", 22050, 1, 1.5},   // the header's rate, not 16 kHz
      {"desk.wav", 44100, 2, 2.0},    // frames, not samples of both channels
      {"call.wav", 16000, 1, 1.25},
      {"board.flac", 48000, 1, 0.5},  // decoded by libsndfile
  };
  std::vector<std::pair<fs::path, double>> files;
  for (const auto& c : cases)
    files.emplace_back(make_tone(h.tmp.path(), c.file, c.rate, c.channels, 440, c.secs), c.secs);
  files.emplace_back(make_mp3(h.tmp.path() / "memo.mp3"), 1.0);
  for (const auto& [source, secs] : files) {
    SCOPED_TRACE(source.filename().string());
    auto id = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
    // MP3 frames pad the end a little; the others are exact.
    const double tolerance = source.extension() == ".mp3" ? 0.1 : 1e-3;
    EXPECT_NEAR(storage::get_meeting_detail(db(), id)->duration_secs, secs, tolerance);
    auto listed = h.ok("list_meetings", {{"limit", 50}, {"offset", 0}});
    auto row = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r["id"] == id; });
    ASSERT_NE(row, listed.end());
    EXPECT_NEAR((*row)["durationSecs"].get<double>(), secs, tolerance);
  }
  // A 16 kHz mono recording whose writer died before it wrote the header's sizes (both 0):
  // its length is that of the samples the file holds.
  {
    std::vector<std::int16_t> square(28000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = square_wave(i, 10000);
    const std::string crashed = tw::test::wav_bytes({}, i16_data(square), kUnfinishedSizes);
    const auto source = write_file(h.tmp.path() / "crashed.wav", crashed);
    auto id = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
    EXPECT_NEAR(storage::get_meeting_detail(db(), id)->duration_secs, 1.75, 1e-9);
  }
}

// Every kind of file that plays elsewhere (cut, chained, behind zeros, with a rate change,
// with a header that misstates its length, M4A, WebM) is imported with the length ffmpeg
// decodes from it.
TEST_F(ImportCommand, commands_import_stores_the_length_ffmpeg_decodes_from_every_kind) {
  int i = 0;
  for (const auto& k : foreign::kinds()) {
    SCOPED_TRACE(k.name);
    const fs::path folder = h.tmp.path() / "picked" / std::to_string(i++);
    fs::create_directories(folder);
    const fs::path source = k.make(folder);
    const double expected = foreign::ffmpeg_secs(source);
    ASSERT_GT(expected, 1.0);
    auto id = h.call("import_audio", {{"filePath", source.string()}});
    ASSERT_TRUE(id) << id.error();
    const double stored = storage::get_meeting_detail(db(), std::stoll(*id))->duration_secs;
    std::printf("import | %s | stored %.3f s | ffmpeg %.3f s\n", k.name.c_str(), stored, expected);
    EXPECT_NEAR(stored, expected, 0.05);
  }
}

// A file FFmpeg cannot decode is refused with the cause, and neither its copy nor a row
// stays; one it decodes from a little way in (an MP3 behind zeros) is taken.
TEST_F(ImportCommand, commands_import_refuses_what_does_not_decode_with_the_cause) {
  const fs::path picked = h.tmp.path() / "picked";
  fs::create_directories(picked);
  const std::string m4a = read_file(foreign::tone(h.tmp.path() / "made.m4a", 44100, 3, "aac"));
  struct Case {
    std::string file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"voice.m4a", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) + std::string(64, '\0')},
      {"cut.m4a", m4a.substr(0, m4a.size() / 2)},  // cut before its index, which is written last
      {"voice.ogg", std::string("OggS\0\x02", 6) + std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = write_file(picked / c.file, c.bytes);
    const std::string answer = h.err("import_audio", {{"filePath", source.string()}});
    EXPECT_TRUE(answer.starts_with("Storage I/O error: The file cannot be imported because its audio cannot be decoded: "
                                   "its container is not one of WAV, MP3, Ogg, FLAC, M4A or WebM that can be read ("))
        << answer;
    EXPECT_TRUE(answer.ends_with("): " + source.string())) << answer;
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
  const auto mp3 = read_file(make_mp3(h.tmp.path() / "made.mp3"));
  const auto zeros = write_file(picked / "zeros.mp3", std::string(3000, '\0') + mp3);
  EXPECT_TRUE(h.ok("import_audio", {{"filePath", zeros.string()}}).is_number_integer());
  EXPECT_EQ(rows(), 1);
}

TEST_F(ImportCommand, commands_import_twice_makes_two_copies_and_two_meetings) {
  const auto source = write_file(h.tmp.path() / "standup.m4a", wav_bytes());
  auto a = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
  auto b = h.ok("import_audio", {{"filePath", source.string()}}).get<int64_t>();
  EXPECT_NE(a, b);
  auto ma = storage::get_meeting_detail(db(), a).value(), mb = storage::get_meeting_detail(db(), b).value();
  EXPECT_EQ(ma.title, mb.title);
  EXPECT_NE(ma.audio_path, mb.audio_path);
  EXPECT_NE(ma.uuid, mb.uuid);
  EXPECT_EQ(files(), 2u);
}

// A path that is not a string is the command's own refusal (the store's refusals of files
// are tested in tests/storage).
TEST_F(ImportCommand, commands_import_refuses_a_path_that_is_not_a_string) {
  EXPECT_EQ(h.err("import_audio", {{"filePath", 7}}),
            "invalid args `filePath` for command `import_audio`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(rows(), 0);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Real audio of each kind the dialog offers is copied byte for byte, and the copy is the
// user's alone although the source is open to everyone; the copy then reads back.
TEST_F(ImportCommand, commands_import_takes_real_audio_into_private_copies_that_read_back) {
  const fs::path picked = h.tmp.path() / "picked";
  const auto mp3 = make_mp3(picked / "call.mp3");
  const std::string mp3_bytes = read_file(mp3);
  const std::string id3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + mp3_bytes;
  struct Case {
    std::string file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"speech.wav", wav_bytes()},
      {"call.mp3", mp3_bytes},
      {"tagged.mp3", id3},
      {"voice.ogg", read_file(foreign::sox_sweep(h.tmp.path() / "made" / "voice.ogg", 44100, 2))},
      {"voice.flac", read_file(foreign::sox_sweep(h.tmp.path() / "made" / "voice.flac", 44100, 2))},
      {"memo.m4a", read_file(foreign::tone(h.tmp.path() / "made" / "memo.m4a", 44100, 2, "aac"))},
      {"call.webm", read_file(foreign::tone(h.tmp.path() / "made" / "call.webm", 48000, 2, "libopus"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto source = write_file(picked / c.file, c.bytes);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    auto id = h.ok("import_audio", {{"filePath", source.string()}});
    ASSERT_TRUE(id.is_number_integer());
    const fs::path copy = storage::get_meeting_detail(db(), id.get<int64_t>()).value().audio_path;
    EXPECT_EQ(read_file(copy), c.bytes);
    EXPECT_EQ(mode_of(copy), 0600u);
    auto back = h.call("read_audio_file", {{"filePath", copy.string()}});
    ASSERT_TRUE(back) << back.error();
    auto decoded = base64::decode(nlohmann::json::parse(*back).get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
  EXPECT_EQ(files(), cases.size());
}

// The read-back takes only files inside the audio folder, reached without a link, and
// never waits on a FIFO; a meeting naming an outside file as its audio earns no exception.
// (The import's own refusals of such files are tested in tests/storage.)
TEST_F(ImportCommand, commands_read_back_refuses_what_is_not_a_recording_of_the_audio_folder) {
  const fs::path config = h.tmp.path() / "config" / "com.tallywick.app";
  fs::create_directories(config);
  platform::secrets::ScopedKeyFile key_file(config / "secret.key");
  ASSERT_TRUE(platform::secrets::protect(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(fs::exists(config / "secret.key"));

  const fs::path picked = h.tmp.path() / "picked";
  const auto text = write_file(picked / "minutes.wav", "Minutes of the meeting\n");
  const auto real = write_file(picked / "real.wav", wav_bytes());
  const auto in_audio = write_file(audio_dir() / "meeting_1.wav", wav_bytes());

  auto id = h.ok("import_audio", {{"filePath", real.string()}}).get<int64_t>();
  ASSERT_TRUE(storage::finish_meeting(db(), id, "e", 1.0, (config / "secret.key").string()));
  fs::create_symlink(config / "secret.key", audio_dir() / "key.wav");
  fs::create_symlink(audio_dir(), audio_dir() / "loop");
  const fs::path audio_fifo = audio_dir() / "pipe.wav";
  ASSERT_EQ(::mkfifo(audio_fifo.c_str(), 0600), 0);
  const std::string outside = "only recordings in the audio folder can be read";
  const std::vector<std::pair<fs::path, std::string>> reads = {
      {text, outside},
      {"/proc/self/environ", outside},
      {config / "secret.key", outside},
      {h.data_dir() / "tallywick.db", outside},
      {audio_dir() / ".." / "tallywick.db", outside},
      {audio_dir() / "key.wav", "symbolic links are not followed"},
      {audio_dir() / "loop" / "meeting_1.wav", "symbolic links are not followed"},
      {audio_fifo, "not a regular file"},
  };
  for (const auto& [path, why] : reads) {
    SCOPED_TRACE(path.string());
    auto r = h.call("read_audio_file", {{"filePath", path.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Failed to read audio file '{}': {}", path.string(), why));
  }
  EXPECT_TRUE(h.call("read_audio_file", {{"filePath", in_audio.string()}}));
}

// The temporary copy a quit or a crash left behind goes at the next start; recordings stay.
// (The import's refusal for want of room is tested in tests/storage.)
TEST_F(ImportCommand, commands_the_next_start_removes_a_partial_import_copy) {
  write_file(audio_dir() / ".import-0b1c.partial", "half a copy");
  const auto kept = write_file(audio_dir() / "meeting_1.wav", wav_bytes());
  auto again = core::new_app_state(h.data_dir(), {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(audio_dir() / ".import-0b1c.partial"));
  EXPECT_TRUE(fs::exists(kept));
}

// An import the quit cuts short says so, inside home and outside it alike, and leaves
// neither a copy nor a row behind.
TEST_F(ImportCommand, commands_an_import_the_quit_cuts_short_answers_that_the_program_is_quitting) {
  const auto inside = write_file(h.tmp.path() / "picked" / "call.wav", wav_bytes());
  const auto outside = write_file(h.tmp.path().parent_path() / fmt::format("tw-outside-{}.wav", ::getpid()), wav_bytes());
  // As the quit does: the process-wide signal, which also ends the copies still running.
  common::request_quit();
  for (const auto& source : {inside, outside}) {
    SCOPED_TRACE(source.string());
    EXPECT_EQ(h.err("import_audio", {{"filePath", source.string()}}), "Import cancelled: the program is quitting");
  }
  fs::remove(outside);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace tw::test
