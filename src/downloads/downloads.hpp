// The download engine of the installers: `fetch_model_file` (the
// speech and local language models, resumable or plain), and the shared pieces beneath it
// that every download uses: the streamed transfer into a temporary file with its digest,
// and the guard that lets one download or install of a thing run at a time.
#pragma once

#include "common/disk_room.hpp"
#include "net/http.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tw::core {
class Application;
struct AppState;
}  // namespace tw::core

namespace tw::downloads {

struct ModelDownloadJob {
  std::string model_id;  // as the page sent it; copied into every event
  std::string file_name;
  std::string source_url;
  std::string event_name;
  bool resumable = false;
  // The most the file may hold when the download sources give no expected size for it.
  uint64_t max_bytes = 0;
};

// Brings one model file into the models folder (the caller made the folder and found the
// target absent). Progress goes out as `event_name` events; the answer is the failure text.
// Blocks the calling thread for the whole download.
std::expected<void, std::string> fetch_model_file(core::Application& app, core::AppState& state,
                                                  const ModelDownloadJob& job);

// Held while one download or install of `key` runs; a second claim of the same key fails.
class InFlightClaim {
 public:
  static std::optional<InFlightClaim> claim(std::string key);
  InFlightClaim(InFlightClaim&&) = default;
  InFlightClaim& operator=(InFlightClaim&&) = default;
  ~InFlightClaim();

 private:
  explicit InFlightClaim(std::string key) : key_(std::make_unique<std::string>(std::move(key))) {}
  std::unique_ptr<std::string> key_;
};

// A client for one download: the proxy decision for `manual_proxy`, a connect time-out,
// the stall rule of the sources instead of a total time-out, redirects followed (and
// checked) by the transfer itself.
std::expected<net::Client, net::HttpError> download_client(const core::AppState& state,
                                                           const std::optional<std::string>& manual_proxy,
                                                           std::chrono::milliseconds connect_timeout);

struct FileTransfer {
  std::string url;
  std::filesystem::path temp_path;
  // > 0: ask for the rest with Range; a 206 from exactly there appends, another 2xx
  // truncates and starts over (after on_restart).
  uint64_t resume_from = 0;
  bool want_digest = false;
  // The most the whole file may hold (its expected size, or a cap): a larger announced size
  // is refused before anything is written, and a body that runs past it is cut off there.
  // 0 = no bound.
  uint64_t max_bytes = 0;
  std::function<void(uint64_t downloaded, uint64_t total)> progress;  // after each chunk
  std::function<void(int status)> on_restart;
};

enum class TransferStage {
  Request,      // no answer (text: the error chain)
  Status,       // an answer outside 2xx (status, Content-Range kept)
  OpenAppend,   // the temporary file could not be reopened for appending
  Create,       // the temporary file could not be created
  Body,         // the body broke off (text: the error's own text)
  Write,        // the temporary file refused a write
  RangeOffset,  // a 206 that does not start where it was asked to
  // The texts of these three are whole sentences, for the page as they are.
  TooLarge,     // the file is larger than `max_bytes` (announced or sent)
  NoSpace,      // the announced size, or the rest of the body as it arrives, does not fit
                // beside the reserve and what other writers have claimed (common/disk_room.hpp)
  Abandoned,    // the program is quitting
};

struct TransferFailure {
  TransferStage stage;
  std::string text;
  int status = 0;
  std::optional<std::string> content_range;
};

struct TransferResult {
  int status = 0;
  bool resumed = false;
  uint64_t downloaded = 0;  // bytes in the temporary file
  uint64_t total = 0;       // expected size, 0 when unknown
  std::string sha256;       // of the whole file, when asked for
};

// Streams `transfer.url` into the temporary file, writing each chunk as it arrives, once the
// announced size (when the answer gives one) is known to fit the bound and is claimed on the
// disk (common/disk_room.hpp); every chunk is written only while the rest of the claim still
// fits beside the other claims and the reserve.
// The temporary file is never deleted here: what happens to it is the caller's decision.
std::expected<TransferResult, TransferFailure> transfer_to_file(const net::Client& client, const FileTransfer& transfer);

// 0..100: downloaded / total truncated; 0 when the total is unknown.
uint8_t download_percent(uint64_t downloaded, uint64_t total);

// The total of a "bytes a-b/total" or "bytes */total" value: digits after the last "/",
// one leading "+" allowed; nothing for "*", other text or bytes outside tab and 0x20-0x7E.
std::optional<uint64_t> content_range_total(std::string_view value);

// The most a download may bring when its source gives no expected size: a model from a
// catalogue that lists its size gets that with a margin (the listed sizes are rounded, and
// a re-published file changes a little), anything else the cap of its kind.
uint64_t catalogue_cap(uint32_t size_mb);

// "12.3 MB": sizes in the failure texts.
std::string megabytes(uint64_t bytes);

// What every download leaves free for the rest of the program (recordings, the database):
// an announced size that would eat into it is refused, and a body stops before it would.
inline constexpr uint64_t kKeepFreeBytes = disk::kReserveBytes;

}  // namespace tw::downloads
