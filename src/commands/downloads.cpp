// The download engine: transfers into temporary files, the per-thing guard, and
// fetch_model_file with its two modes.
#include "commands/downloads.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "net/download.hpp"
#include "net/proxy.hpp"
#include "records/capture.hpp"
#include "storage/settings_repo.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace tw::commands {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::mutex g_in_flight_mu;
std::set<std::string, std::less<>> g_in_flight;

std::optional<std::string> header(const std::vector<net::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

bool printable(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The first byte of a "bytes a-b/total" value.
std::optional<uint64_t> content_range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return text::parse_u64(v.substr(0, dash));
}

TransferFailure failed(TransferStage stage, std::string text) { return TransferFailure{stage, std::move(text), 0, std::nullopt}; }

// Set for good when the program quits (net::abandon_downloads_in_progress).
bool abandoned() { return net::downloads_abandoned(); }

std::string megabytes(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

uint64_t catalogue_cap(uint32_t size_mb) { return static_cast<uint64_t>(size_mb) * kMiB * 5 / 4 + 64 * kMiB; }

std::optional<InFlightClaim> InFlightClaim::claim(std::string key) {
  std::lock_guard lock(g_in_flight_mu);
  if (!g_in_flight.insert(key).second) return std::nullopt;
  return InFlightClaim(std::move(key));
}

InFlightClaim::~InFlightClaim() {
  if (!key_) return;
  std::lock_guard lock(g_in_flight_mu);
  g_in_flight.erase(*key_);
}

uint8_t download_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return static_cast<uint8_t>(std::clamp(p, 0.0, 100.0));
}

std::optional<uint64_t> content_range_total(std::string_view value) {
  if (!printable(value)) return std::nullopt;
  const auto slash = value.rfind('/');
  return text::parse_u64(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

std::expected<net::Client, net::HttpError> download_client(const core::AppState& state,
                                                           const std::optional<std::string>& manual_proxy,
                                                           std::chrono::milliseconds connect_timeout) {
  auto builder = net::choose_http_proxy(manual_proxy);
  // No total time-out: a large file on a slow line takes as long as it takes; only a
  // transfer that stops moving fails.
  builder.connect_timeout(connect_timeout).stall_timeout(state.downloads.stall_timeout).max_redirects(0);
  if (state.downloads.extra_ca_file) builder.ca_file(*state.downloads.extra_ca_file);
  return builder.build();
}

std::expected<TransferResult, TransferFailure> transfer_to_file(const net::Client& client, const FileTransfer& t) {
  auto request = net::Request::get(t.url);
  request.range_from(t.resume_from);
  TransferResult result;
  std::optional<TransferFailure> failure;
  std::optional<common::Sha256> hash;
  int fd = -1;
  bool opened = false;

  // An announced size that is over the bound, or more than the free space takes (beyond
  // the part already kept), is refused before the file is touched.
  auto refuse_size = [&](uint64_t total, uint64_t kept) -> std::optional<TransferFailure> {
    if (total == 0) return std::nullopt;
    if (t.max_bytes > 0 && total > t.max_bytes)
      return failed(TransferStage::TooLarge, fmt::format("Download refused: the server announced {} bytes, more than the "
                                                         "{} bytes this file may have",
                                                         total, t.max_bytes));
    std::error_code ec;
    const auto space = fs::space(t.temp_path.parent_path(), ec);
    const uint64_t needed = total > kept ? total - kept : 0;
    if (!ec && needed > space.available)
      return failed(TransferStage::NoSpace, fmt::format("Not enough free disk space for the download: {} needed, {} free",
                                                        megabytes(needed), megabytes(space.available)));
    return std::nullopt;
  };

  net::StreamHandler handler;
  handler.cancelled = [] { return abandoned(); };
  handler.on_head = [&](int status, const std::vector<net::Header>& headers) {
    if (abandoned()) {
      failure = failed(TransferStage::Abandoned, "Download stopped: Tallywick is quitting");
      return false;
    }
    result.status = status;
    if (status < 200 || status > 299) {
      failure = TransferFailure{TransferStage::Status, net::status_text(status), status, header(headers, "Content-Range")};
      return false;
    }
    result.resumed = t.resume_from > 0 && status == 206;
    if (t.resume_from > 0 && !result.resumed && t.on_restart) t.on_restart(status);
    const auto length =
        header(headers, "Content-Length").and_then([](const std::string& v) { return text::parse_u64(v); });
    if (t.want_digest) hash.emplace();
    if (result.resumed) {
      const auto range = header(headers, "Content-Range");
      const auto start = range ? content_range_start(*range) : std::nullopt;
      if (start != t.resume_from) {
        failure = failed(TransferStage::RangeOffset,
                                  fmt::format("the server answered '{}' to a request for the bytes from {} on",
                                              range.value_or("no Content-Range"), t.resume_from));
        return false;
      }
      // Without a stated total the size is the rest plus what is kept; with neither a total
      // nor a length it is unknown, not just the part already kept.
      if (auto total = content_range_total(*range)) result.total = *total;
      else if (length) result.total = *length + t.resume_from;
      else result.total = 0;
      if (auto refused = refuse_size(result.total, t.resume_from)) {
        failure = std::move(refused);
        return false;
      }
      fd = ::open(t.temp_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        failure = failed(TransferStage::OpenAppend, std::strerror(errno));
        return false;
      }
      if (hash && !common::sha256_update_from_file(*hash, t.temp_path, t.resume_from)) {
        failure = failed(TransferStage::OpenAppend, "the kept part could not be read back");
        return false;
      }
      result.downloaded = t.resume_from;
    } else {
      result.total = length.value_or(0);
      if (auto refused = refuse_size(result.total, 0)) {
        failure = std::move(refused);
        return false;
      }
      fd = ::open(t.temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        failure = failed(TransferStage::Create, std::strerror(errno));
        return false;
      }
      result.downloaded = 0;
    }
    opened = true;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (abandoned()) {
      failure = failed(TransferStage::Abandoned, "Download stopped: Tallywick is quitting");
      return false;
    }
    if (t.max_bytes > 0 && result.downloaded + chunk.size() > t.max_bytes) {
      failure = failed(TransferStage::TooLarge,
                       fmt::format("Download refused: the server sent more than the {} bytes this file may have", t.max_bytes));
      return false;
    }
    const std::string_view whole = chunk;
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = failed(TransferStage::Write, n == 0 ? "failed to write whole buffer" : std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (hash) hash->update(whole);
    result.downloaded += whole.size();
    if (t.progress) t.progress(result.downloaded, result.total);
    return true;
  };

  auto streamed = net::stream_download(client, std::move(request), handler);
  if (fd >= 0) ::close(fd);
  if (failure) return std::unexpected(*failure);
  if (!streamed && abandoned()) return std::unexpected(failed(TransferStage::Abandoned, "Download stopped: Tallywick is quitting"));
  if (!streamed) {
    const auto& e = streamed.error();
    // Once an answer has begun, a failure is a broken body; before that, no answer came.
    if (opened || e.response_started) return std::unexpected(failed(TransferStage::Body, e.message));
    return std::unexpected(failed(TransferStage::Request, e.chain()));
  }
  if (hash) result.sha256 = hash->hex_digest();
  return result;
}

}  // namespace detail

namespace {

constexpr const char* kDownloadsTarget = "tallywick_lib::commands::models";

}  // namespace

std::expected<void, std::string> fetch_model_file(core::Application& app, core::AppState& state,
                                                  const ModelDownloadJob& job) {
  const fs::path target = state.models_dir / job.file_name;
  const fs::path temp = state.models_dir / fmt::format("{}.part", job.file_name);
  const bool resumable = job.resumable;

  uint64_t existing = 0;
  if (resumable) {
    std::error_code ec;
    const auto size = fs::file_size(temp, ec);
    if (!ec) existing = size;
  }
  if (resumable)
    log::info(kDownloadsTarget, "Starting model download",
              {{"url", job.source_url}, {"target_path", target.string()}, {"resume_from", existing}});
  else
    log::info(kDownloadsTarget, "Starting LLM model download", {{"url", job.source_url}, {"target_path", target.string()}});

  std::optional<std::string> manual_proxy;
  if (auto settings = storage::load_settings(*state.db)) manual_proxy = settings->http_proxy;
  auto client = detail::download_client(state, manual_proxy, std::chrono::seconds(15));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));

  const auto digest = state.downloads.digest_for(job.file_name);
  const auto expected_size = state.downloads.size_for(job.file_name);
  uint8_t last_percent = 0;
  auto emit = [&](uint64_t downloaded, uint64_t total, uint8_t percent) {
    auto ev = records::serialize_model_download_progress(
        job.event_name, records::ModelDownloadProgress{job.model_id, downloaded, total, percent});
    (void)app.emit(ev.event, ev.payload);  // a page that is gone does not stop the download
  };

  detail::TransferResult done;
  for (int attempt = 0;; ++attempt) {
    detail::FileTransfer transfer;
    transfer.url = job.source_url;
    transfer.temp_path = temp;
    transfer.resume_from = existing;
    transfer.want_digest = digest.has_value();
    transfer.max_bytes = expected_size.value_or(job.max_bytes);
    last_percent = 0;
    transfer.progress = [&](uint64_t downloaded, uint64_t total) {
      const uint8_t percent = detail::download_percent(downloaded, total);
      if (percent != last_percent) {
        last_percent = percent;
        emit(downloaded, total, percent);
      }
    };
    transfer.on_restart = [&](int status) {
      log::warn(kDownloadsTarget, "Server did not honor Range header; restarting download from byte 0",
                {{"resume_from", existing}, {"status", status}});
    };

    auto r = detail::transfer_to_file(*client, transfer);
    if (r) {
      done = std::move(*r);
      break;
    }
    const auto& f = r.error();
    using detail::TransferStage;
    switch (f.stage) {
      case TransferStage::Request:
        log::error(kDownloadsTarget, resumable ? "Model download request failed" : "LLM model download request failed",
                   {{"url", job.source_url}, {"full_chain", f.text}});
        return std::unexpected(fmt::format("Download failed: {}", f.text));
      case TransferStage::Status:
        if (f.status == 416 && existing > 0 && attempt == 0) {
          // The kept part is the whole file when the server says so; otherwise it belongs
          // to another file (or a changed one) and the download starts over.
          const auto total = f.content_range ? detail::content_range_total(*f.content_range) : std::nullopt;
          if (total == existing) {
            done.downloaded = existing;
            done.total = existing;
            if (digest) {
              common::Sha256 h;
              if (!common::sha256_update_from_file(h, temp))
                return std::unexpected(std::string("Failed to open partial file for append: the kept part could not be read back"));
              done.sha256 = h.hex_digest();
            }
            break;
          }
          log::warn(kDownloadsTarget, "Server refused the resume range; restarting download from byte 0",
                    {{"resume_from", existing}, {"content_range", f.content_range.value_or("")}});
          existing = 0;
          continue;
        }
        return std::unexpected(fmt::format("Download failed: HTTP {}", f.text));
      case TransferStage::OpenAppend:
        return std::unexpected(fmt::format("Failed to open partial file for append: {}", f.text));
      case TransferStage::Create:
        return std::unexpected(fmt::format("Failed to create file: {}", f.text));
      case TransferStage::Body:
        if (!resumable) remove_quietly(temp);
        return std::unexpected(fmt::format("Download interrupted: {}", f.text));
      case TransferStage::Write:
        // What a resumable download has written so far is good (a full disk among the
        // causes): the next call goes on from there once there is room.
        if (!resumable) remove_quietly(temp);
        return std::unexpected(fmt::format("Failed to write file: {}", f.text));
      case TransferStage::RangeOffset:
        // The kept part stays as it is: the answer was not appended to it.
        return std::unexpected(fmt::format("Download failed: {}", f.text));
      case TransferStage::NoSpace:
      case TransferStage::Abandoned:
        if (!resumable) remove_quietly(temp);
        return std::unexpected(f.text);
      case TransferStage::TooLarge:
        remove_quietly(temp);
        return std::unexpected(f.text);
    }
    break;  // a 416 that confirmed the kept part as the whole file
  }

  if (expected_size && done.downloaded != *expected_size) {
    remove_quietly(temp);
    return std::unexpected(
        fmt::format("Download size mismatch: got {} bytes, expected {}", done.downloaded, *expected_size));
  }
  if (resumable && done.total != 0 && done.downloaded != done.total) {
    remove_quietly(temp);
    return std::unexpected(
        fmt::format("Download size mismatch: got {} bytes, expected {}", done.downloaded, done.total));
  }
  if (digest && done.sha256 != *digest) {
    remove_quietly(temp);
    return std::unexpected(fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}",
                                       job.file_name, *digest, done.sha256));
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp);
    return std::unexpected(fmt::format("Failed to finalize download: {}", ec.message()));
  }
  log::info(kDownloadsTarget, resumable ? "Model download complete" : "LLM model download complete",
            {{"target_path", target.string()}, {"downloaded", done.downloaded}});
  emit(done.downloaded, done.downloaded, 100);
  return {};
}

}  // namespace tw::commands
