// The room on disk that writers of outside data (downloads, unpacked archives, converted
// audio) may take: the free space of a folder's file system, less a reserve that always
// stays for recordings and the database, less what the other writers running in this
// process have claimed and not yet written. One ledger for the whole process, so that two
// writers that would each fit alone cannot both pass.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tw::disk {

// What a download of unknown length leaves free at the least.
inline constexpr uint64_t kUnknownLengthReserve = uint64_t{256} << 20;
// An hour of a recording: the mixed track and the two per-source tracks, 16 kHz 16-bit
// mono each.
inline constexpr uint64_t kRecordingHourBytes = uint64_t{3} * 16'000 * 2 * 3600;
// What every claim leaves free: the larger of the two.
inline constexpr uint64_t kReserveBytes =
    kUnknownLengthReserve > kRecordingHourBytes ? kUnknownLengthReserve : kRecordingHourBytes;

// Why a claim or a write does not fit.
struct Shortage {
  uint64_t needed = 0;  // what the claim would still write
  uint64_t free = 0;    // the file system's free space
  uint64_t held = 0;    // claimed by other writers and not yet written
  // "; 345.6 MB always stay free for recordings[; 12.0 MB are taken by other downloads and
  // unpacking running now]": the end of each writer's own sentence.
  std::string reasons() const;
};

// One writer's claim on the file system of a folder, held until it is destroyed.
class Claim {
 public:
  // Claims `bytes` on the file system of `folder` (which must exist): refused when they, the
  // other claims there and the reserve do not fit in its free space. A folder whose free
  // space cannot be read is not refused.
  static std::expected<Claim, Shortage> take(const std::filesystem::path& folder, uint64_t bytes);

  // A claim of nothing yet, for a writer that learns its size as it writes: each write()
  // then claims and checks what it adds.
  static Claim track(const std::filesystem::path& folder);

  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  // Before `bytes` more are written: the claim grows when they go beyond it, and the rest
  // of the claim must still fit beside the other claims and the reserve (the free space is
  // read again, so whatever else fills the disk meanwhile counts). Counts them as written.
  std::expected<void, Shortage> write(uint64_t bytes);

  uint64_t claimed() const;
  uint64_t written() const;

 private:
  explicit Claim(uint64_t id) : id_(id) {}
  void release();
  uint64_t id_ = 0;  // 0: moved from
};

// What all running claims on the file system of `folder` have not yet written.
uint64_t held_on(const std::filesystem::path& folder);

// "12.3 MB".
std::string megabytes(uint64_t bytes);

}  // namespace tw::disk
