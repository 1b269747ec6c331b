// read_audio_file through the harness: padded standard Base64 of whole files, the system's
// error texts, and which files the page may read at all.
#include "library_fixture.hpp"

#include "common/base64.hpp"

using namespace tw;

namespace {

namespace fs = std::filesystem;
using test::LibraryHarness;

class AudioReadBack : public ::testing::Test {
 protected:
  core::CommandReply read(const fs::path& p) { return h.call("read_audio_file", {{"filePath", p.string()}}); }
  fs::path audio() const { return h.data_dir() / "audio"; }
  LibraryHarness h;
};

TEST_F(AudioReadBack, AnswersTheWholeFileAsPaddedStandardBase64) {
  struct Case {
    std::string bytes;
    const char* base64;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto path = test::write_file(audio() / fmt::format("clip_{}.wav", i++), c.bytes);
    EXPECT_EQ(read(path), fmt::format("\"{}\"", c.base64)) << c.base64;
  }
  // A large file that is not audio at all reads back byte for byte.
  std::string big;
  for (int n = 0; n < 300001; ++n) big.push_back(static_cast<char>((n * 7919) & 0xFF));
  auto path = test::write_file(audio() / "notes.txt", big);
  auto r = read(path);
  ASSERT_TRUE(r);
  auto text = nlohmann::json::parse(*r).get<std::string>();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto decoded = base64::decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), big);
}

// The answer is encoded while the file is read, block by block: files that end just
// before, on and just after a block's end read back byte for byte.
TEST_F(AudioReadBack, FilesEndingAroundAReadBlockReadBackWhole) {
  constexpr std::size_t kBlock = 3 << 20;
  for (std::size_t size : {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 2}) {
    std::string bytes(size, '\0');
    for (std::size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>((n * 131 + n / 7) & 0xFF);
    auto path = test::write_file(audio() / fmt::format("long_{}.wav", size), bytes);
    auto r = read(path);
    ASSERT_TRUE(r) << size;
    ASSERT_EQ(r->size(), base64::encoded_size(size) + 2) << size;
    ASSERT_EQ(r->front(), '"');
    ASSERT_EQ(r->back(), '"');
    auto decoded = base64::decode(std::string_view(*r).substr(1, r->size() - 2));
    ASSERT_TRUE(decoded) << size;
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == bytes) << size;
  }
}

TEST_F(AudioReadBack, ReadFailuresCarryThePathAsSentAndTheSystemsText) {
  auto missing = audio() / "gone.wav";
  EXPECT_EQ(read(missing).error(),
            fmt::format("Failed to read audio file '{}': No such file or directory (os error 2)", missing.string()));
  // Outer spaces belong to the name.
  test::write_file(audio() / "spaced.wav ", "ab");
  EXPECT_EQ(read(audio() / "spaced.wav "), "\"YWI=\"");
  EXPECT_FALSE(read(audio() / "spaced.wav"));
  fs::create_directories(audio() / "folder");
  EXPECT_EQ(read(audio() / "folder").error(),
            fmt::format("Failed to read audio file '{}': not a regular file", (audio() / "folder").string()));
  EXPECT_EQ(h.err("read_audio_file"),
            "invalid args `filePath` for command `read_audio_file`: command read_audio_file missing required key filePath");
}

TEST_F(AudioReadBack, OnlyTheAudioFolderCanBeReadAndNoLinkLeadsOutOfIt) {
  const std::string refusal = "only recordings in the audio folder can be read";
  auto outside = test::write_file(h.tmp.path() / "elsewhere" / "talk.wav", "RIFF");
  auto secret = test::write_file(h.tmp.path() / "secret.key", "k");
  fs::create_symlink(secret, audio() / "link.wav");
  const std::pair<fs::path, std::string> refused[] = {
      {outside, refusal},
      {secret, refusal},
      {audio() / "link.wav", "symbolic links are not followed"},  // a link out of the folder
      {audio() / ".." / "tallywick.db", refusal},                 // the database beside it
      {h.data_dir() / "tallywick.db", refusal},
      {audio() / "nested" / ".." / ".." / "tallywick.db", refusal},
      {audio(), refusal},
      {"/etc/passwd", refusal},
  };
  for (const auto& [p, why] : refused)
    EXPECT_EQ(read(p).error(), fmt::format("Failed to read audio file '{}': {}", p.string(), why)) << p;

  // A meeting that names the outside file as its recording does not make it readable: the
  // stored path is text the page can change.
  auto id = h.meeting("Imported");
  ASSERT_TRUE(storage::finish_meeting(h.db(), id, "e", 1.0, outside.string()));
  EXPECT_EQ(read(outside).error(), fmt::format("Failed to read audio file '{}': {}", outside.string(), refusal));
  auto listed = test::write_file(audio() / "sub" / "inside.wav", "RIFF");
  EXPECT_EQ(read(audio() / "sub" / ".." / "sub" / "inside.wav"), "\"UklGRg==\"");
  (void)listed;
}

}  // namespace
