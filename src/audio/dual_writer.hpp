// The two-source recording writer: the mixed main file plus one file per source beside it
// (named by recording_files::source_files), every main-file sample also offered to the VAD
// ring.
#pragma once

#include "audio/ring.hpp"
#include "records/errors.hpp"
#include "wav/wav.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

namespace tw::audio {

// An AudioError of the I/O kind "other" carrying `text`.
records::AudioError audio_io_error(std::string text);

class DualWavWriter {
 public:
  static std::expected<DualWavWriter, records::AudioError> create(const std::filesystem::path& main_path,
                                                                  RingProducer vad_producer);

  // Main file gets (lb + mic) / 2, the per-source files each side at full scale.
  std::expected<void, records::AudioError> mix_and_write_sample(double lb, double mic);
  // One side without a partner: the main file and that side's file get it at full scale,
  // the other side's file gets silence so the three files stay time-aligned.
  std::expected<void, records::AudioError> write_loopback_sample(double lb);
  std::expected<void, records::AudioError> write_mic_sample(double mic);
  // Block forms of the two above; the block stops at the first failed main-file write,
  // which is returned, so a full disk ends the recording instead of going on silently.
  std::expected<void, records::AudioError> write_loopback(std::span<const double> block);
  std::expected<void, records::AudioError> write_mic(std::span<const double> block);

  std::expected<std::uint64_t, records::AudioError> finalize() &&;
  // Closes the three files without reporting errors; returns the samples the main file
  // holds. For a recording that ends with an error.
  std::uint64_t close();

  std::uint64_t samples_written() const { return samples_written_; }
  std::uint64_t samples_on_disk() const { return main_writer_.samples_on_disk(); }
  // True once a main-file write failed (the disk is full or the file is gone).
  bool write_failed() const { return main_writer_.write_failed(); }
  const std::filesystem::path& mic_path() const { return mic_path_; }

 private:
  DualWavWriter(wav::Writer main, RingProducer producer) : main_writer_(std::move(main)), vad_producer_(std::move(producer)) {}
  std::expected<void, records::AudioError> write_single(double x, bool loopback);

  wav::Writer main_writer_;
  std::filesystem::path mic_path_;
  std::filesystem::path lb_path_;
  std::optional<wav::Writer> mic_writer_;
  std::optional<wav::Writer> lb_writer_;
  RingProducer vad_producer_;
  std::uint64_t samples_written_ = 0;
};

}  // namespace tw::audio
