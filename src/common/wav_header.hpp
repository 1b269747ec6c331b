// The size fields of a recording's canonical 44-byte WAV header, mended in place from the
// file's length: the one repair shared by the store's orphan recovery and the audio readers;
// and the layout of any WAV header, with the canonical copy of a file in another layout.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tw::wav {

struct HeaderRepair {
  enum class Cause {
    None,       // the sizes stand (or the file is not a canonical recording header)
    Zeroed,     // both sizes 0: the writer never finalized the file (the process was killed)
    PastEnd,    // the data size claims more than the file holds (the disk filled up)
  };
  Cause cause = Cause::None;
  std::uint64_t file_len = 0;
  std::uint32_t riff_size = 0;  // as written, when repaired
  std::uint32_t data_size = 0;
};

// Rewrites the RIFF size (file length - 8) and the data size (file length - 44) when both
// are 0, or when the data size runs past the file's end. Files shorter than the header or
// not in the canonical layout are left alone. Errors are the system's (open, read, write).
std::expected<HeaderRepair, std::error_code> repair_header_sizes(const std::filesystem::path& path);

}  // namespace tw::wav

namespace tw::wav {

// What a WAV file's header says, each chunk size checked against the bytes the file holds
// (nothing is read or allocated by a size the header claims).
struct Layout {
  std::uint16_t format = 0;  // 1 integer PCM, 3 float (the extensible layout's sub-format), else as written
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t file_len = 0;
  std::uint64_t data_offset = 0;  // the first sample's byte
  std::uint64_t data_bytes = 0;   // the samples' bytes the file holds
  // False when the data size is 0, 0xFFFFFFFF or runs past the file's end (a writer that
  // died before its header was written, or a file cut short): `data_bytes` then runs to
  // the file's end.
  bool sizes_hold = false;
  // The 44-byte layout every strict reader takes: a 16-byte PCM `fmt ` chunk at byte 12,
  // the data chunk at byte 36, and both sizes those of the file's length.
  bool canonical = false;
};

// The layout of a regular file's RIFF/WAVE header, or a readable error ("fmt chunk runs
// past the end of the file", "no data chunk found", …).
std::expected<Layout, std::string> read_layout(const std::filesystem::path& path);

// A canonical 44-byte header over 16 kHz mono 16-bit PCM: what the speech and diarisation
// tools read as they are.
bool is_engine_ready(const Layout& layout);

// Writes `out` as the samples of `in` (integer PCM or float, `layout` read from it) behind
// a canonical 44-byte header whose sizes are those of the bytes `in` holds.
std::expected<void, std::string> write_canonical_copy(const std::filesystem::path& in, const Layout& layout,
                                                      const std::filesystem::path& out);

}  // namespace tw::wav
