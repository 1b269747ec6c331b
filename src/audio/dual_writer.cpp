// DualWavWriter: the mixed recording and its two per-source files.
#include "audio/dual_writer.hpp"

#include "audio/conversion.hpp"
#include "common/log.hpp"
#include "recording_files/recording_files.hpp"

namespace tw::audio {
namespace {
constexpr const char* kDualWriterTarget = "tallywick_lib::audio::dual_writer";
}

records::AudioError audio_io_error(std::string text) {
  return records::AudioError(records::IoError::custom(records::IoError::Kind::Other, std::move(text)));
}

std::expected<DualWavWriter, records::AudioError> DualWavWriter::create(const std::filesystem::path& main_path,
                                                                        RingProducer vad_producer) {
  auto main = wav::Writer::create(main_path);
  if (!main) return std::unexpected(audio_io_error(main.error()));
  DualWavWriter w(std::move(*main), std::move(vad_producer));
  const auto paths = recording_files::source_files(main_path);
  w.mic_path_ = paths.mic;
  w.lb_path_ = paths.lb;
  if (auto m = wav::Writer::create(w.mic_path_)) w.mic_writer_.emplace(std::move(*m));
  if (auto l = wav::Writer::create(w.lb_path_)) w.lb_writer_.emplace(std::move(*l));
  if (!w.mic_writer_ || !w.lb_writer_) {
    log::warn(kDualWriterTarget, "One or both channel WAV files could not be created",
              {{"mic_ok", w.mic_writer_.has_value()}, {"lb_ok", w.lb_writer_.has_value()}});
  } else {
    log::info(kDualWriterTarget, "Channel WAV files created for speaker assignment",
              {{"mic_path", w.mic_path_.string()}, {"lb_path", w.lb_path_.string()}});
  }
  return w;
}

std::expected<void, records::AudioError> DualWavWriter::mix_and_write_sample(double lb, double mic) {
  const double m = (lb + mic) * 0.5;
  const std::int16_t v = convert_to_i16(m);
  if (auto r = main_writer_.write(v); !r) return std::unexpected(audio_io_error(r.error()));
  vad_producer_.push(v);
  ++samples_written_;
  if (mic_writer_) (void)mic_writer_->write(convert_to_i16(mic));
  if (lb_writer_) (void)lb_writer_->write(convert_to_i16(lb));
  return {};
}

std::expected<void, records::AudioError> DualWavWriter::write_single(double x, bool loopback) {
  const std::int16_t v = convert_to_i16(x);
  if (auto r = main_writer_.write(v); !r) return std::unexpected(audio_io_error(r.error()));
  vad_producer_.push(v);
  ++samples_written_;
  auto& own = loopback ? lb_writer_ : mic_writer_;
  auto& other = loopback ? mic_writer_ : lb_writer_;
  if (own) (void)own->write(v);
  if (other) (void)other->write(0);
  return {};
}

std::expected<void, records::AudioError> DualWavWriter::write_loopback_sample(double lb) { return write_single(lb, true); }
std::expected<void, records::AudioError> DualWavWriter::write_mic_sample(double mic) { return write_single(mic, false); }

std::expected<void, records::AudioError> DualWavWriter::write_loopback(std::span<const double> block) {
  for (double x : block) {
    if (auto r = write_single(x, true); !r) return r;
  }
  return {};
}

std::expected<void, records::AudioError> DualWavWriter::write_mic(std::span<const double> block) {
  for (double x : block) {
    if (auto r = write_single(x, false); !r) return r;
  }
  return {};
}

std::uint64_t DualWavWriter::close() {
  if (mic_writer_) (void)mic_writer_->close();
  if (lb_writer_) (void)lb_writer_->close();
  mic_writer_.reset();
  lb_writer_.reset();
  return main_writer_.close();
}

std::expected<std::uint64_t, records::AudioError> DualWavWriter::finalize() && {
  if (mic_writer_) {
    if (auto r = mic_writer_->finalize(); !r) log::warn(kDualWriterTarget, "Failed to finalize mic channel WAV", {{"error", r.error()}});
    mic_writer_.reset();
  }
  if (lb_writer_) {
    if (auto r = lb_writer_->finalize(); !r) log::warn(kDualWriterTarget, "Failed to finalize loopback channel WAV", {{"error", r.error()}});
    lb_writer_.reset();
  }
  if (auto r = main_writer_.finalize(); !r) return std::unexpected(audio_io_error(r.error()));
  return samples_written_;
}

}  // namespace tw::audio
