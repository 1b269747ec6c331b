// The meeting exports: the Markdown document for reading and the indented JSON record, each
// written whole on the blocking pool to the file the user chose, never into the program's
// own folders.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/file_checks.hpp"
#include "common/quit.hpp"
#include "common/unfinished.hpp"
#include "core/blocking.hpp"
#include "records/json.hpp"
#include "records/library.hpp"
#include "records/markdown.hpp"
#include "storage/meetings.hpp"
#include "storage/protected_folders.hpp"
#include "storage/speakers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::commands {
namespace {

namespace fs = std::filesystem;
using detail::null_reply;

std::string os_text(int err) { return records::IoError::from_errno(err).message(); }


// What an export may be called: the save dialog offers "<title>.md" with Markdown and JSON
// filters, so a name of another kind (".bashrc", "secret.key", "x.desktop") never comes
// from the user's choice there.
struct ExportKind {
  std::string_view what;  // as in the error texts: "markdown", "JSON"
  std::vector<std::string_view> extensions;
  std::string_view refusal;
};

const ExportKind kMarkdownExport{"markdown", {".md", ".markdown", ".txt"},
                                 "a Markdown export is written only to a name ending in .md, .markdown or .txt"};
const ExportKind kJsonExport{"JSON", {".json"}, "a JSON export is written only to a name ending in .json"};

bool has_extension(const fs::path& target, const ExportKind& kind) {
  const std::string name = target.filename().string();
  for (auto ext : kind.extensions) {
    if (name.size() <= ext.size()) continue;
    std::string_view tail = std::string_view(name).substr(name.size() - ext.size());
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(tail[i])) == ext[i];
    if (same) return true;
  }
  return false;
}

// Writes `body` to a new file beside the target and renames it into place, so the target
// is replaced whole or not at all. A link at the target is refused rather than followed,
// the protected folders (the kernel's trees, the application's data, the key of its stored
// secrets and the start-at-log-in entries) are off limits, and only a name of the export's own kind is
// written, so a chosen path can never overwrite the database or the key, plant an
// autostart entry or replace a shell's start-up file. The folder is resolved once, checked,
// and then opened part by part without following links; the temporary file, the rename and
// the clean-up all go through that one descriptor, so a part of the path swapped for a link
// meanwhile can neither lead the write into another folder nor leave the temporary file
// behind somewhere else.
std::expected<void, std::string> write_export(const fs::path& target, std::string_view body,
                                              const fs::path& data_dir, const ExportKind& kind) {
  if (!target.has_filename()) return std::unexpected(os_text(EISDIR));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return std::unexpected(records::IoError::from_error_code(ec).message());
  if (auto place = storage::protected_folder_holding(folder, data_dir))
    return std::unexpected(fmt::format("exports cannot be written into {}", place->what));
  auto dir = files::open_folder_nofollow(folder, files::FolderUse::WriteInto);
  if (!dir) {
    if (dir.error().kind == files::OpenFailure::Kind::SymbolicLink)
      return std::unexpected(std::string("a folder on the way to the target was replaced by a link"));
    return std::unexpected(os_text(dir.error().err ? dir.error().err : ENOTDIR));
  }
  const std::string name = target.filename().string();
  struct stat st {};
  bool replacing = false;
  mode_t mode = 0666;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("the target is a symbolic link"));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
    if (S_ISREG(st.st_mode)) {
      replacing = true;
      mode = st.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_text(errno));
  }
  if (!has_extension(target, kind)) return std::unexpected(std::string(kind.refusal));

  // The temporary file is noted before it exists: a quit removes it while it is written, the
  // next start if the program is killed meanwhile.
  std::string temp;
  unfinished::Note noted;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = unfinished::temp_name(name);
    auto n = unfinished::note(data_dir, folder / temp);
    if (!n) return std::unexpected(os_text(n.error()));
    noted = std::move(*n);
    fd = ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  }
  if (fd >= 0) noted.bind(fd);
  if (fd < 0) return std::unexpected(os_text(EEXIST));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(os_text(err));
  };
  if (replacing && ::fchmod(fd, mode) != 0) return fail(errno);
  // In blocks, so that a quit stops a long write at the next one.
  constexpr std::size_t kBlockBytes = 1 << 20;
  std::size_t done = 0;
  while (done < body.size()) {
    if (common::quit_requested()) return fail(ECANCELED);
    ssize_t n = ::write(fd, body.data() + done, std::min(kBlockBytes, body.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  return {};
}

// Runs the write on the blocking pool.
core::CommandReply write_on_blocking_pool(core::CommandContext& ctx, const core::AppState& st, const std::string& file_path,
                                         std::string body, const ExportKind& kind) {
  std::expected<void, std::string> written = std::unexpected(std::string("background task failed"));
  try {
    written = core::run_blocking(ctx.app(), [target = fs::path(file_path), body = std::move(body),
                                            data_dir = st.data_dir, &kind] {
      return write_export(target, body, data_dir, kind);
    });
  } catch (...) {
  }
  if (!written)
    return std::unexpected(fmt::format("Failed to write {} to '{}': {}", kind.what, file_path, written.error()));
  return null_reply();
}

core::CommandReply export_meeting_markdown(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("export_meeting_markdown", {{"meeting_id", meeting_id}, {"file_path", file_path}});
  TW_STATE(st);
  auto detail = storage::get_meeting_detail_as_stored(*st.db, meeting_id);
  if (!detail)
    return std::unexpected(fmt::format("Failed to load meeting {}: {}", meeting_id, detail.error().message()));
  // Without the tags every segment shows its own label.
  std::vector<records::TaggedSpeaker> speakers;
  if (auto tags = storage::list_meeting_speaker_tags(*st.db, meeting_id))
    for (auto& t : *tags) speakers.push_back({std::move(t.label), std::move(t.speaker_name)});
  std::string body = records::meeting_markdown(*detail, speakers);
  return write_on_blocking_pool(ctx, st, file_path, std::move(body), kMarkdownExport);
}

core::CommandReply export_meeting_json(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(file_path, ctx.args().required<std::string>("filePath"));
  log::Span span("export_meeting_json", {{"meeting_id", meeting_id}, {"file_path", file_path}});
  TW_STATE(st);
  auto detail = storage::get_meeting_detail(*st.db, meeting_id);
  if (!detail)
    return std::unexpected(fmt::format("Failed to load meeting {}: {}", meeting_id, detail.error().message()));
  records::JsonWriter w(records::JsonStyle::Pretty);
  records::write_json(w, *detail);
  if (w.error())
    return std::unexpected(fmt::format("Failed to serialize meeting {}: {}", meeting_id, w.error()->message()));
  return write_on_blocking_pool(ctx, st, file_path, w.take(), kJsonExport);
}

}  // namespace

void register_export_commands(core::CommandRouter& router) {
  router.add("export_meeting_markdown", export_meeting_markdown, core::PathArguments::Taken);
  router.add("export_meeting_json", export_meeting_json, core::PathArguments::Taken);
}

}  // namespace tw::commands
