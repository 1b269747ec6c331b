// The download engine: transfers into temporary files, the per-thing guard, and
// fetch_model_file with its two modes.
#include "downloads/downloads.hpp"

#include "common/disk_room.hpp"
#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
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

namespace tw::downloads {

namespace fs = std::filesystem;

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

TransferFailure failed(TransferStage stage, std::string text) {
  return TransferFailure{stage, std::move(text), 0, std::nullopt};
}


constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

std::string megabytes(uint64_t bytes) { return disk::megabytes(bytes); }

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

namespace {

// What a download the quit ended reports, in its own wording.
constexpr std::string_view kStoppedByQuit = "Download stopped: Tallywick is quitting";

// One transfer between the answer's callbacks: the temporary file it writes, the digest it
// keeps, what it has written and the first failure, which ends it.
class Transfer {
 public:
  explicit Transfer(const FileTransfer& t) : t_(t) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close_file(); }

  // The answer's status and headers: the temporary file is opened (appended to or made
  // anew) once the answer is one to write.
  bool on_head(int status, const std::vector<net::Header>& headers) {
    if (common::quit_requested()) return fail(failed(TransferStage::Abandoned, std::string(kStoppedByQuit)));
    result_.status = status;
    if (status < 200 || status > 299)
      return fail(
          TransferFailure{TransferStage::Status, net::status_text(status), status, header(headers, "Content-Range")});
    result_.resumed = t_.resume_from > 0 && status == 206;
    if (t_.resume_from > 0 && !result_.resumed && t_.on_restart) t_.on_restart(status);
    const auto length =
        header(headers, "Content-Length").and_then([](const std::string& v) { return text::parse_u64(v); });
    if (t_.want_digest) hash_.emplace();
    if (!(result_.resumed ? open_resumed(header(headers, "Content-Range"), length) : open_fresh(length))) return false;
    opened_ = true;
    return true;
  }

  // One piece of the body, written whole before the next is asked for.
  bool on_chunk(std::string_view chunk) {
    if (common::quit_requested()) return fail(failed(TransferStage::Abandoned, std::string(kStoppedByQuit)));
    if (t_.max_bytes > 0 && result_.downloaded + chunk.size() > t_.max_bytes)
      return fail(failed(
          TransferStage::TooLarge,
          fmt::format("Download refused: the server sent more than the {} bytes this file may have", t_.max_bytes)));
    // Each chunk is checked against the room as it arrives: a body without an announced
    // size claims as it goes, and one with a size stops when whatever else fills the disk
    // meanwhile leaves its rest no room beside the reserve.
    if (claim_) {
      if (auto fits = claim_->write(chunk.size()); !fits) {
        const auto& s = fits.error();
        if (result_.total == 0)
          return fail(failed(TransferStage::NoSpace,
                             fmt::format("Not enough free disk space for the download: more than {} needed, {} free{}",
                                         megabytes(result_.downloaded + chunk.size()), megabytes(s.free), s.reasons())));
        return fail(failed(TransferStage::NoSpace,
                           fmt::format("Download stopped: the disk no longer has room for the rest of it: {} still to "
                                       "come, {} free{}",
                                       megabytes(s.needed), megabytes(s.free), s.reasons())));
      }
    }
    const std::string_view whole = chunk;
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return fail(failed(TransferStage::Write, n == 0 ? "failed to write whole buffer" : std::strerror(errno)));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (hash_) hash_->update(whole);
    result_.downloaded += whole.size();
    if (t_.progress) t_.progress(result_.downloaded, result_.total);
    return true;
  }

  // The outcome once the stream has ended: the first failure, else the stream's own.
  std::expected<TransferResult, TransferFailure> finish(
      const std::expected<net::CheckedStreamResult, net::HttpError>& streamed) {
    close_file();
    if (failure_) return std::unexpected(*failure_);
    if (!streamed && common::quit_requested())
      return std::unexpected(failed(TransferStage::Abandoned, std::string(kStoppedByQuit)));
    if (!streamed) {
      const auto& e = streamed.error();
      // Once an answer has begun, a failure is a broken body; before that, no answer came.
      if (opened_ || e.response_started) return std::unexpected(failed(TransferStage::Body, e.message));
      return std::unexpected(failed(TransferStage::Request, e.chain()));
    }
    if (hash_) result_.sha256 = hash_->hex_digest();
    return std::move(result_);
  }

 private:
  bool fail(TransferFailure f) {
    failure_ = std::move(f);
    return false;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // An announced size that is over the bound, or more than the room takes (beyond the part
  // already kept), is refused before the file is touched; one that fits is claimed for the
  // whole transfer. Without a size the transfer claims chunk by chunk.
  std::optional<TransferFailure> claim_room(uint64_t total, uint64_t kept) {
    const fs::path folder = t_.temp_path.parent_path();
    if (total == 0) {
      claim_.emplace(disk::Claim::track(folder));
      return std::nullopt;
    }
    if (t_.max_bytes > 0 && total > t_.max_bytes)
      return failed(TransferStage::TooLarge,
                    fmt::format("Download refused: the server announced {} bytes, more than the "
                                "{} bytes this file may have",
                                total, t_.max_bytes));
    auto claim = disk::Claim::take(folder, total > kept ? total - kept : 0);
    if (!claim)
      return failed(TransferStage::NoSpace,
                    fmt::format("Not enough free disk space for the download: {} needed, {} free{}",
                                megabytes(claim.error().needed), megabytes(claim.error().free),
                                claim.error().reasons()));
    claim_.emplace(std::move(*claim));
    return std::nullopt;
  }

  // The temporary file, never through a link or into anything but a file of its own.
  bool open_file(int flags, TransferStage stage) {
    auto opened = files::open_own_file(t_.temp_path, flags);
    if (!opened)
      return fail(failed(stage, fmt::format("{}: {}", t_.temp_path.filename().string(),
                                            files::own_file_failure_text(opened.error()))));
    fd_ = opened->release();
    return true;
  }

  // A 206 from exactly where it was asked: the rest is appended to the kept part.
  bool open_resumed(const std::optional<std::string>& range, std::optional<uint64_t> length) {
    const auto start = range ? content_range_start(*range) : std::nullopt;
    if (start != t_.resume_from)
      return fail(failed(TransferStage::RangeOffset,
                         fmt::format("the server answered '{}' to a request for the bytes from {} on",
                                     range.value_or("no Content-Range"), t_.resume_from)));
    // Without a stated total the size is the rest plus what is kept; with neither a total
    // nor a length it is unknown, not just the part already kept.
    if (auto total = content_range_total(*range)) result_.total = *total;
    else if (length) result_.total = *length + t_.resume_from;
    else result_.total = 0;
    if (auto refused = claim_room(result_.total, t_.resume_from)) return fail(std::move(*refused));
    if (!open_file(O_WRONLY | O_APPEND, TransferStage::OpenAppend)) return false;
    if (hash_ && !common::sha256_update_from_file(*hash_, t_.temp_path, t_.resume_from))
      return fail(failed(TransferStage::OpenAppend, "the kept part could not be read back"));
    result_.downloaded = t_.resume_from;
    return true;
  }

  // Any other 2xx: the file is written from its first byte.
  bool open_fresh(std::optional<uint64_t> length) {
    result_.total = length.value_or(0);
    if (auto refused = claim_room(result_.total, 0)) return fail(std::move(*refused));
    if (!open_file(O_WRONLY | O_CREAT | O_TRUNC, TransferStage::Create)) return false;
    result_.downloaded = 0;
    return true;
  }

  const FileTransfer& t_;
  TransferResult result_;
  std::optional<TransferFailure> failure_;
  std::optional<common::Sha256> hash_;
  std::optional<disk::Claim> claim_;  // held until the transfer ends
  int fd_ = -1;
  bool opened_ = false;
};

}  // namespace

std::expected<TransferResult, TransferFailure> transfer_to_file(const net::Client& client, const FileTransfer& t) {
  auto request = net::Request::get(t.url);
  request.range_from(t.resume_from);
  Transfer transfer(t);
  net::StreamHandler handler;
  handler.cancelled = [] { return common::quit_requested(); };
  handler.on_head = [&](int status, const std::vector<net::Header>& headers) {
    return transfer.on_head(status, headers);
  };
  handler.on_chunk = [&](std::string_view chunk) { return transfer.on_chunk(chunk); };
  auto streamed = net::stream_download(client, std::move(request), handler);
  return transfer.finish(streamed);
}

namespace {

constexpr const char* kDownloadsTarget = "tallywick_lib::commands::models";

// One model file's download: where it goes, what it must be, and its progress events.
struct ModelFetch {
  core::Application& app;
  const ModelDownloadJob& job;
  fs::path target;
  fs::path temp;
  std::optional<std::string> digest;
  std::optional<uint64_t> expected_size;

  void emit(uint64_t downloaded, uint64_t total, uint8_t percent) const {
    auto ev = records::serialize_model_download_progress(
        job.event_name, records::ModelDownloadProgress{job.model_id, downloaded, total, percent});
    (void)app.emit(ev.event, ev.payload);  // a page that is gone does not stop the download
  }
};

// The failure text of a transfer that will not be tried again, after removing what of the
// temporary file must not stay: a resumable download keeps what it wrote unless the file
// turned out too large.
std::string give_up(const ModelFetch& f, const TransferFailure& failure) {
  const bool resumable = f.job.resumable;
  switch (failure.stage) {
    case TransferStage::Request:
      log::error(kDownloadsTarget, resumable ? "Model download request failed" : "LLM model download request failed",
                 {{"url", f.job.source_url}, {"full_chain", failure.text}});
      return fmt::format("Download failed: {}", failure.text);
    case TransferStage::Status: return fmt::format("Download failed: HTTP {}", failure.text);
    case TransferStage::OpenAppend: return fmt::format("Failed to open partial file for append: {}", failure.text);
    case TransferStage::Create: return fmt::format("Failed to create file: {}", failure.text);
    case TransferStage::Body:
      if (!resumable) remove_quietly(f.temp);
      return fmt::format("Download interrupted: {}", failure.text);
    case TransferStage::Write:
      // What a resumable download has written so far is good (a full disk among the
      // causes): the next call goes on from there once there is room.
      if (!resumable) remove_quietly(f.temp);
      return fmt::format("Failed to write file: {}", failure.text);
    case TransferStage::RangeOffset:
      // The kept part stays as it is: the answer was not appended to it.
      return fmt::format("Download failed: {}", failure.text);
    case TransferStage::NoSpace:
    case TransferStage::Abandoned:
      if (!resumable) remove_quietly(f.temp);
      return failure.text;
    case TransferStage::TooLarge: remove_quietly(f.temp); return failure.text;
  }
  return failure.text;
}

// The kept part as the whole file, when a 416 says the file is exactly that long.
std::expected<TransferResult, std::string> kept_part_is_whole(const ModelFetch& f, uint64_t existing) {
  TransferResult done;
  done.downloaded = existing;
  done.total = existing;
  if (f.digest) {
    common::Sha256 h;
    if (!common::sha256_update_from_file(h, f.temp))
      return std::unexpected(
          std::string("Failed to open partial file for append: the kept part could not be read back"));
    done.sha256 = h.hex_digest();
  }
  return done;
}

// The transfer into the temporary file, from the kept part on when there is one; a
// server that refuses the range gets one more try from byte 0.
std::expected<TransferResult, std::string> transfer_model(const ModelFetch& f, const net::Client& client,
                                                          uint64_t existing) {
  for (int attempt = 0;; ++attempt) {
    FileTransfer transfer;
    transfer.url = f.job.source_url;
    transfer.temp_path = f.temp;
    transfer.resume_from = existing;
    transfer.want_digest = f.digest.has_value();
    transfer.max_bytes = f.expected_size.value_or(f.job.max_bytes);
    uint8_t last_percent = 0;
    transfer.progress = [&](uint64_t downloaded, uint64_t total) {
      const uint8_t percent = download_percent(downloaded, total);
      if (percent != last_percent) {
        last_percent = percent;
        f.emit(downloaded, total, percent);
      }
    };
    transfer.on_restart = [&](int status) {
      log::warn(kDownloadsTarget, "Server did not honor Range header; restarting download from byte 0",
                {{"resume_from", existing}, {"status", status}});
    };

    auto r = transfer_to_file(client, transfer);
    if (r) return std::move(*r);
    const auto& failure = r.error();
    if (failure.stage != TransferStage::Status || failure.status != 416 || existing == 0 || attempt != 0)
      return std::unexpected(give_up(f, failure));
    // The kept part is the whole file when the server says so; otherwise it belongs to
    // another file (or a changed one) and the download starts over.
    const auto total = failure.content_range ? content_range_total(*failure.content_range) : std::nullopt;
    if (total == existing) return kept_part_is_whole(f, existing);
    log::warn(kDownloadsTarget, "Server refused the resume range; restarting download from byte 0",
              {{"resume_from", existing}, {"content_range", failure.content_range.value_or("")}});
    existing = 0;
  }
}

// The downloaded file checked against its expected size and digest and renamed into place;
// on any failure the temporary file goes.
std::expected<void, std::string> put_in_place(const ModelFetch& f, const TransferResult& done) {
  auto refuse = [&](std::string text) -> std::expected<void, std::string> {
    remove_quietly(f.temp);
    return std::unexpected(std::move(text));
  };
  if (f.expected_size && done.downloaded != *f.expected_size)
    return refuse(fmt::format("Download size mismatch: got {} bytes, expected {}", done.downloaded, *f.expected_size));
  if (f.job.resumable && done.total != 0 && done.downloaded != done.total)
    return refuse(fmt::format("Download size mismatch: got {} bytes, expected {}", done.downloaded, done.total));
  if (f.digest && done.sha256 != *f.digest)
    return refuse(fmt::format("Download checksum mismatch for {}: expected SHA-256 {}, got {}", f.job.file_name,
                              *f.digest, done.sha256));
  std::error_code ec;
  fs::rename(f.temp, f.target, ec);
  if (ec) return refuse(fmt::format("Failed to finalize download: {}", ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> fetch_model_file(core::Application& app, core::AppState& state,
                                                  const ModelDownloadJob& job) {
  const ModelFetch f{app,
                     job,
                     state.models_dir / job.file_name,
                     state.models_dir / fmt::format("{}.part", job.file_name),
                     state.downloads.digest_for(job.file_name),
                     state.downloads.size_for(job.file_name)};

  uint64_t existing = 0;
  if (job.resumable) {
    // The kept part's size as the entry itself says: a link there is refused when opened.
    std::error_code ec;
    const auto status = fs::symlink_status(f.temp, ec);
    const auto size = fs::is_regular_file(status) ? fs::file_size(f.temp, ec) : 0;
    if (!ec) existing = size;
  }
  if (job.resumable)
    log::info(kDownloadsTarget, "Starting model download",
              {{"url", job.source_url}, {"target_path", f.target.string()}, {"resume_from", existing}});
  else
    log::info(kDownloadsTarget, "Starting LLM model download",
              {{"url", job.source_url}, {"target_path", f.target.string()}});

  std::optional<std::string> manual_proxy;
  if (auto settings = storage::load_settings(*state.db)) manual_proxy = settings->http_proxy;
  auto client = download_client(state, manual_proxy, std::chrono::seconds(15));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error().message));

  auto done = transfer_model(f, *client, existing);
  if (!done) return std::unexpected(done.error());
  if (auto placed = put_in_place(f, *done); !placed) return placed;
  log::info(kDownloadsTarget, job.resumable ? "Model download complete" : "LLM model download complete",
            {{"target_path", f.target.string()}, {"downloaded", done->downloaded}});
  f.emit(done->downloaded, done->downloaded, 100);
  return {};
}

}  // namespace tw::downloads
