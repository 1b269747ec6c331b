// A download written straight to a file: resumed with a range when asked, progress told per chunk.
#include "net/http.hpp"

#include "common/file_checks.hpp"
#include "common/text.hpp"
#include "net/detail/http_shared.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::net {
namespace {

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<DownloadResult, HttpError> Client::download_to_file(Request request, const std::filesystem::path& path,
                                                                  const DownloadOptions& options) const {
  request.range_from(options.resume_from);
  DownloadResult result;
  int fd = -1;
  bool non_success = false;
  std::optional<HttpError> write_error;

  StreamHandler handler;
  handler.on_head = [&](int status, const std::vector<Header>& headers) {
    result.status = status;
    if (status < 200 || status > 299) {
      non_success = true;
      return false;
    }
    result.resumed = options.resume_from > 0 && status == 206;
    const uint64_t length = find_header(headers, "Content-Length").and_then(text::parse_u64).value_or(0);
    // Never through a link at the file's name, nor into anything but a file of its own.
    std::expected<files::Fd, files::OpenFailure> opened = std::unexpected(files::OpenFailure{});
    if (result.resumed) {
      std::optional<uint64_t> total;
      if (auto cr = find_header(headers, "Content-Range")) {
        const auto slash = cr->rfind('/');
        total = text::parse_u64(slash == std::string::npos ? std::string_view(*cr)
                                                           : std::string_view(*cr).substr(slash + 1));
      }
      result.total_bytes = total.value_or(length + options.resume_from);
      opened = files::open_own_file(path, O_WRONLY | O_APPEND);
      result.file_size = options.resume_from;
    } else {
      result.total_bytes = length;
      opened = files::open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (opened) fd = opened->release();
    if (fd < 0) {
      write_error = detail::make_error(HttpErrorKind::Body, fmt::format("cannot open {}: {}", path.string(),
                                                                        files::own_file_failure_text(opened.error())));
      write_error->response_started = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = detail::make_error(HttpErrorKind::Body, n == 0 ? std::string("failed to write whole buffer")
                                                             : std::string(std::strerror(errno)));
        write_error->response_started = true;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
      result.bytes_written += static_cast<uint64_t>(n);
      result.file_size += static_cast<uint64_t>(n);
    }
    if (options.progress) options.progress(result.file_size, result.total_bytes);
    return true;
  };

  auto streamed = stream(request, handler);
  if (fd >= 0) ::close(fd);
  if (write_error) return std::unexpected(*write_error);
  if (!streamed && !non_success) return std::unexpected(streamed.error());
  return result;
}
}  // namespace tw::net
