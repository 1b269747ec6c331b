// The import's refusals, asked of the store itself: the kernel's and the program's own files,
// the key file and the database under other names (hard links), files that hold no audio or
// claim a rate no audio has, a failed insert, and a disk with no room. None of them leaves a
// copy or a row behind.
#include "platform/secrets/secrets.hpp"
#include "storage/meetings.hpp"
#include "support/audio_files.hpp"
#include "support/scoped_env.hpp"
#include "support/small_disk.hpp"
#include "support/storage_fixture.hpp"
#include "support/wav_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// The test's own folders lie in its home folder, where a refusal says what is wrong with
// the file; outside home every refusal is the same one.
const std::string kOutsideHome = "Storage I/O error: Source cannot be imported (only a readable audio file with room "
                                 "for its copy can): ";

class ImportRefusal : public StorageTest {
 protected:
  ImportRefusal() {
    env_.set("HOME", dir_.path().string());
    db();  // the database file exists from the start, as in the running program
  }
  fs::path home() const { return dir_.path(); }
  fs::path audio_dir() { return db().audio_dir(); }
  int64_t rows() { return scalar_int("SELECT COUNT(*) FROM meetings"); }
  std::size_t files() {
    if (!fs::exists(audio_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(audio_dir()), {}));
  }
  // The store's answer to importing `path`: its error's text, or "" when it was taken.
  std::string refusal(const fs::path& path) {
    auto r = storage::import_audio_file(db(), path.string());
    return r ? std::string() : r.error().message();
  }
  bool taken(const fs::path& path) {
    auto r = storage::import_audio_file(db(), path.string());
    EXPECT_TRUE(r) << r.error().message();
    return r.has_value();
  }
  // A real recording's bytes, made once per test.
  const std::string& wav_bytes() {
    if (wav_.empty()) wav_ = read_file(make_speech_wav(home() / "made" / "speech.wav"));
    return wav_;
  }
  ScopedEnv env_;
  std::string wav_;
};

// Only regular files are copied: a missing path, a folder, a FIFO (which would block the
// copy) and a device get a clear answer, and nothing is copied or stored; a failed insert
// removes its copy again.
TEST_F(ImportRefusal, storage_import_refusals_leave_no_copy_and_no_row) {
  const fs::path folder = home() / "a folder.wav";
  fs::create_directories(folder);
  const fs::path fifo = home() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {(home() / "no" / "such.wav").string(), "Storage I/O error: Source file not found: " + (home() / "no" / "such.wav").string()},
      {folder.string(), "Storage I/O error: Source is not a regular file: " + folder.string()},
      {fifo.string(), "Storage I/O error: Source is not a regular file: " + fifo.string()},
      // Outside home: the same answer whether the file exists or not, and whatever it is.
      {"/no/such/file.wav", kOutsideHome + "/no/such/file.wav"},
      {"/no/such", kOutsideHome + "/no/such"},
      {"/dev/null", kOutsideHome + "/dev/null"},
      {"/etc/passwd", kOutsideHome + "/etc/passwd"},
      {"/etc", kOutsideHome + "/etc"},
      {(home() / ".." / "elsewhere.wav").string(), kOutsideHome + (home() / ".." / "elsewhere.wav").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(c.path), c.answer);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);

  // The insert fails after the copy: the copy is removed again.
  const auto source = write_file(home() / "talk.wav", wav_bytes());
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  EXPECT_EQ(refusal(source), "Database error: no room");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
  EXPECT_TRUE(fs::exists(source));
}

// What is not a plain audio file of the user's is refused, whatever it is named: text, the
// kernel's files that pose as regular ones, the key that protects the stored secrets, the
// database and recordings of the data folder, links (even to real audio), FIFOs.
TEST_F(ImportRefusal, storage_import_refuses_what_is_not_the_users_audio) {
  const fs::path config = home() / "config" / "com.tallywick.app";
  fs::create_directories(config);
  platform::secrets::ScopedKeyFile key_file(config / "secret.key");
  ASSERT_TRUE(platform::secrets::protect(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(fs::exists(config / "secret.key"));

  const fs::path picked = home() / "picked";
  const auto text = write_file(picked / "minutes.wav", "Minutes of the meeting\n");
  const auto real = write_file(picked / "real.wav", wav_bytes());
  fs::create_symlink(real, picked / "link.wav");
  fs::create_symlink(config / "secret.key", picked / "key.wav");
  const fs::path fifo = picked / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto in_data = write_file(data_dir() / "kept.wav", wav_bytes());
  const auto in_audio = write_file(audio_dir() / "meeting_1.wav", wav_bytes());
  const auto in_config = write_file(config / "tone.wav", wav_bytes());
  const std::string not_audio = "Storage I/O error: Source is not an audio file (WAV, MP3, Ogg, FLAC, M4A or WebM): ";
  const std::string in_config_folder = "Storage I/O error: Source lies in the application's configuration folder: ";
  const std::string in_data_folder = "Storage I/O error: Source lies in the application's data folder: ";
  struct Case {
    fs::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {text, not_audio + text.string()},
      {"/proc/self/environ", kOutsideHome + "/proc/self/environ"},
      {"/proc/self/mem", kOutsideHome + "/proc/self/mem"},
      {config / "secret.key", in_config_folder + (config / "secret.key").string()},
      {in_config, in_config_folder + in_config.string()},
      {data_dir() / "tallywick.db", in_data_folder + (data_dir() / "tallywick.db").string()},
      {in_data, in_data_folder + in_data.string()},
      {in_audio, in_data_folder + in_audio.string()},
      {picked / "link.wav", "Storage I/O error: Source is a symbolic link: " + (picked / "link.wav").string()},
      {picked / "key.wav", "Storage I/O error: Source is a symbolic link: " + (picked / "key.wav").string()},
      {fifo, "Storage I/O error: Source is not a regular file: " + fifo.string()},
  };
  const auto files_before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(refusal(c.path), c.answer);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), files_before);
}

// A hard link to the key file lies outside the program's folders under a name of its own,
// and a key whose first bytes happen to look like an MP3 frame header passes the signature
// check: the open file itself is compared with the key and the database.
TEST_F(ImportRefusal, storage_import_refuses_a_hard_link_to_the_key_file_or_the_database) {
  const fs::path config = home() / "config" / "com.tallywick.app";
  platform::secrets::ScopedKeyFile key_file(config / "secret.key");
  const std::string key = std::string("\xFF\xFB\x90\x00", 4) + std::string(28, '\x5a');
  write_file(config / "secret.key", key);
  const fs::path picked = home() / "home" / "Music";
  fs::create_directories(picked);
  fs::create_hard_link(config / "secret.key", picked / "song.mp3");
  fs::create_hard_link(data_dir() / "tallywick.db", picked / "tune.wav");
  const std::pair<fs::path, std::string> cases[] = {
      {picked / "song.mp3", "Storage I/O error: Source is the application's key file: "},
      {picked / "tune.wav", "Storage I/O error: Source is the application's database: "},
  };
  for (const auto& [path, answer] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(refusal(path), answer + path.string());
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
}

// A 16 kHz mono 16-bit WAV whose header declares `declared` data bytes and which holds
// `held` of them.
std::string pcm_wav(std::uint32_t declared, std::size_t held, std::uint32_t rate = 16000) {
  std::string samples;
  for (std::size_t i = 0; i < held; ++i) samples.push_back(static_cast<char>(i % 7 * 20));
  return test::wav_bytes({.rate = rate}, samples, {.riff = declared ? declared + 36 : 0, .data = declared});
}

TEST_F(ImportRefusal, storage_import_refuses_a_wav_that_holds_no_samples_but_takes_a_crash_left_one) {
  const auto empty = write_file(home() / "picked" / "empty.wav", pcm_wav(0, 0));
  const auto cut = write_file(home() / "picked" / "cut.wav", pcm_wav(32000, 0));
  const auto no_data = write_file(home() / "picked" / "nodata.wav", pcm_wav(0, 0).substr(0, 36));
  for (const auto& source : {empty, cut, no_data}) {
    SCOPED_TRACE(source.string());
    EXPECT_EQ(refusal(source), "Storage I/O error: The file holds no audio: " + source.string());
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
  // A recording cut off before its sizes were written holds samples all the same.
  const auto left = write_file(home() / "picked" / "left.wav", pcm_wav(0, 32000));
  EXPECT_TRUE(taken(left));
  EXPECT_EQ(rows(), 1);
}

// A header claiming a rate no audio is recorded at is no audio: 16 KB at 1 Hz would be
// stored as 8,000 s and converted into a 256 MB file. The rates at both ends of what audio
// uses are taken.
TEST_F(ImportRefusal, storage_import_refuses_a_wav_whose_rate_no_audio_has) {
  const std::uint32_t refused[] = {1, 999, 768001};
  for (std::uint32_t rate : refused) {
    SCOPED_TRACE(rate);
    const auto source = write_file(home() / "picked" / "claim.wav", pcm_wav(16384, 16384, rate));
    EXPECT_EQ(refusal(source), fmt::format("Storage I/O error: The file is not audio: its header gives a sample rate "
                                           "of {} Hz: {}",
                                           rate, source.string()));
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
  const std::uint32_t kept[] = {1000, 768000};
  for (std::uint32_t rate : kept) {
    SCOPED_TRACE(rate);
    const auto source = write_file(home() / "picked" / "edge.wav", pcm_wav(16384, 16384, rate));
    auto id = storage::import_audio_file(db(), source.string());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_NEAR(storage::get_meeting_detail(db(), *id)->duration_secs, 8192.0 / rate, 1e-9);
  }
}

// An import the audio folder has no room for is refused before any byte is copied (a sparse
// file's copy takes its whole length), and a copy cut short leaves nothing.
TEST_F(ImportRefusal, storage_import_needs_room_and_leaves_no_partial_copy_behind) {
  const fs::path sparse = home() / "sparse.wav";
  write_file(sparse, wav_bytes().substr(0, 64));
  ASSERT_EQ(::truncate(sparse.c_str(), 64 << 20), 0);
  SmallDisk disk(audio_dir(), 1 << 20);
  const std::string answer = refusal(sparse);
  if (disk.mounted())
    EXPECT_EQ(answer, fmt::format("Storage I/O error: Not enough free space for the import: the file needs {} bytes, "
                                  "the audio folder has {} bytes free: {}",
                                  64 << 20, 1 << 20, sparse.string()));
  else
    EXPECT_FALSE(answer.empty());  // the copy fails at the limit, and is removed
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace tw::test
