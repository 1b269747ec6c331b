// A table of hostile and damaged WAV headers written byte by byte, each with the samples
// the file really holds (or none, when every reader must refuse it): sizes of 0, of
// 0xFFFFFFFF or past the end, `fmt ` chunks of every wrong size, the extensible form,
// chunks before the data and files cut short.
#pragma once

#include "support/wav_bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::test::hostile_wav {

// A 16 kHz mono 16-bit `fmt ` body, with `extra` bytes after the 16 (cbSize and the rest).
inline std::string pcm_fmt_body(std::string extra = "") { return fmt_body(WavLayout{}) + extra; }
inline std::string fmt16() { return fmt_chunk(WavLayout{}); }
inline std::string extensible_fmt(uint32_t channel_mask = 4) {
  return fmt_chunk(WavLayout{.extensible = true, .channel_mask = channel_mask});
}
inline std::vector<int16_t> held_samples(std::size_t n) {
  std::vector<int16_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int16_t>(static_cast<int>(i) * 97 - 4000));
  return out;
}
inline std::string riff(uint32_t declared, const std::string& chunks) { return riff_wave(chunks, declared); }
inline std::string riff(const std::string& chunks) { return riff_wave(chunks); }

struct Case {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> held;  // the samples the file holds, or none: every reader must refuse it
};

inline std::vector<Case> hostile_cases() {
  const std::string s100 = i16_data(held_samples(100));
  return {
      {"canonical", riff(fmt16() + riff_chunk("data", 200, s100)), 100},
      {"RIFF size 0xFFFFFFFF", riff(0xFFFFFFFF, fmt16() + riff_chunk("data", 200, s100)), 100},
      {"both sizes 0 (a writer that died)", riff(0, fmt16() + riff_chunk("data", 0, s100)), 100},
      {"data size 0xFFFFFFFF", riff(0xFFFFFFFF, fmt16() + riff_chunk("data", 0xFFFFFFFF, s100)), 100},
      {"data size past the end", riff(fmt16() + riff_chunk("data", 1000000, s100)), 100},
      {"odd data size", riff(fmt16() + riff_chunk("data", 199, s100.substr(0, 199))), 99},
      {"fmt of 4 GiB in a 44-byte file", riff(36, riff_chunk("fmt ", 0xFFFFFFF0, pcm_fmt_body()) + riff_chunk("data", 0, "")),
       std::nullopt},
      {"fmt of 4 GiB before samples", riff(riff_chunk("fmt ", 0xFFFFFFF0, pcm_fmt_body()) + riff_chunk("data", 200, s100)),
       std::nullopt},
      {"fmt of 0xFFFFFFFF", riff(36, riff_chunk("fmt ", 0xFFFFFFFF, pcm_fmt_body()) + riff_chunk("data", 0, "")), std::nullopt},
      {"fmt of 0 bytes", riff(riff_chunk("fmt ", 0, "") + pcm_fmt_body() + riff_chunk("data", 200, s100)), std::nullopt},
      {"fmt of 15 bytes", riff(riff_chunk("fmt ", 15, pcm_fmt_body().substr(0, 15)) + std::string(1, '\0') + riff_chunk("data", 200, s100)),
       std::nullopt},
      {"fmt cut short by the file's end", riff(36, riff_chunk("fmt ", 16, pcm_fmt_body().substr(0, 10))), std::nullopt},
      {"fmt of 18 bytes", riff(riff_chunk("fmt ", 18, pcm_fmt_body(le16(0))) + riff_chunk("data", 200, s100)), 100},
      {"fmt of 17 bytes and its pad byte",
       riff(riff_chunk("fmt ", 17, pcm_fmt_body(std::string(1, '\0'))) + std::string(1, '\0') + riff_chunk("data", 200, s100)), 100},
      {"extensible fmt of 40 bytes", riff(extensible_fmt() + riff_chunk("data", 200, s100)), 100},
      // Its bytes 40-43 (the channel mask, here 0) are not a data size.
      {"extensible fmt with both sizes 0", riff(0, extensible_fmt(0) + riff_chunk("data", 0, s100)), 100},
      {"extensible fmt cut short", riff(extensible_fmt().substr(0, 30)), std::nullopt},
      {"odd-sized chunk before data", riff(fmt16() + riff_chunk("LIST", 3, "abc") + std::string(1, '\0') + riff_chunk("data", 200, s100)), 100},
      {"empty chunk before data", riff(fmt16() + riff_chunk("junk", 0, "") + riff_chunk("data", 200, s100)), 100},
      {"chunk of 0xFFFFFFFF before fmt", riff(riff_chunk("LIST", 0xFFFFFFFF, "") + fmt16() + riff_chunk("data", 200, s100)),
       std::nullopt},
      {"chunk of 0xFFFFFFFF before data", riff(fmt16() + riff_chunk("LIST", 0xFFFFFFFF, "") + riff_chunk("data", 200, s100)),
       std::nullopt},
      {"chunk past the end before data", riff(fmt16() + riff_chunk("LIST", 100000, "abcd")), std::nullopt},
      {"data header cut short", riff(fmt16() + "data\x10"), std::nullopt},
      {"data before fmt", riff(riff_chunk("data", 200, s100) + fmt16()), std::nullopt},
      {"RIFF header alone", "RIFF" + le32(4) + "WAVE", std::nullopt},
      {"empty file", "", std::nullopt},
  };
}

}  // namespace tw::test::hostile_wav
