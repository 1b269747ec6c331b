// The installers' shared download of one release asset into place, and their clean-up.
#include "installers/detail/staged_download.hpp"

#include <fmt/format.h>

namespace tw::installers::detail {

namespace fs = std::filesystem;
using downloads::TransferStage;

fs::path part_path(fs::path p) { return p.replace_extension(".part"); }

std::expected<uint64_t, std::string> download_file(const net::Client& client, const Download& d,
                                                   const DownloadTexts& texts,
                                                   const std::function<void(uint64_t, uint64_t)>& progress) {
  const fs::path temp = part_path(d.save_as);
  downloads::FileTransfer t;
  t.url = d.url;
  t.temp_path = temp;
  t.want_digest = d.digest.has_value();
  t.max_bytes = d.expected_size.value_or(d.max_bytes);
  t.progress = progress;
  auto r = downloads::transfer_to_file(client, t);
  if (!r) {
    const auto& f = r.error();
    switch (f.stage) {
      case TransferStage::Request: return std::unexpected(fmt::format(fmt::runtime(texts.request), f.text));
      case TransferStage::Status: return std::unexpected(fmt::format(fmt::runtime(texts.status), f.text));
      case TransferStage::Create:
      case TransferStage::OpenAppend: return std::unexpected(fmt::format(fmt::runtime(texts.create), f.text));
      case TransferStage::Write:
        remove_all_quietly(temp);
        return std::unexpected(fmt::format(fmt::runtime(texts.write), f.text));
      case TransferStage::Body:
      case TransferStage::RangeOffset:
        remove_all_quietly(temp);
        return std::unexpected(fmt::format("Download interrupted: {}", f.text));
      case TransferStage::TooLarge:
      case TransferStage::NoSpace:
      case TransferStage::Abandoned: remove_all_quietly(temp); return std::unexpected(f.text);
    }
  }
  if (d.expected_size && r->downloaded != *d.expected_size) {
    remove_all_quietly(temp);
    return std::unexpected(
        fmt::format("Download size mismatch: got {} bytes, expected {}", r->downloaded, *d.expected_size));
  }
  if (d.digest && r->sha256 != *d.digest) {
    remove_all_quietly(temp);
    return std::unexpected(
        fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}", d.asset, *d.digest, r->sha256));
  }
  std::error_code ec;
  fs::rename(temp, d.save_as, ec);
  if (ec) {
    remove_all_quietly(temp);
    return std::unexpected(fmt::format(fmt::runtime(texts.finalize), ec.message()));
  }
  return r->downloaded;
}

std::function<void(uint64_t, uint64_t)> percent_reporter(std::function<void(uint64_t, uint64_t, uint8_t)> emit) {
  return [emit = std::move(emit), last = uint8_t{0}](uint64_t downloaded, uint64_t total) mutable {
    const uint8_t percent = downloads::download_percent(downloaded, total);
    if (percent == last) return;
    last = percent;
    emit(downloaded, total, percent);
  };
}

std::string release_url(const std::string& base, std::string_view tag, std::string_view asset) {
  return fmt::format("{}/releases/download/{}/{}", base, tag, asset);
}

}  // namespace tw::installers::detail
