// The size fields of a recording's canonical 44-byte WAV header, mended in place from the
// file's length: the one repair shared by the store's orphan recovery and the audio readers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
