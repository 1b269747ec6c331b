// Importing an audio file as a meeting: the refused sources, the copy into the audio
// folder through a temporary file, the refused contents, the stored length, and the
// removal of the copies a quit or a crash left.
#include "storage/meetings.hpp"
#include "storage/protected_folders.hpp"

#include "audio/audio_file.hpp"
#include "common/file_checks.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/quit.hpp"
#include "platform/secrets/secrets.hpp"
#include "records/json.hpp"
#include "storage/detail/import_copy.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"
#include "wav/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace tw::storage {
namespace {

// The text of a path, with what is not valid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& p) {
  std::string raw = p.string();
  if (records::is_valid_utf8(raw)) return raw;
  std::string quoted = records::quote_json_string(raw);  // invalid bytes become U+FFFD
  auto parsed = records::parse_json(quoted);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : raw;
}

}  // namespace

namespace {

StorageError import_refusal(records::IoError::Kind kind, std::string text) {
  return StorageError(records::IoError::custom(kind, std::move(text)));
}

// Where an import may not come from: the protected folders (the kernel's trees, whose
// files pose as regular ones, and the program's own: the open database, the recordings, the
// key that protects the stored secrets).
std::optional<std::string> forbidden_import_place(const std::filesystem::path& real, const Database& db) {
  if (auto place = protected_folder_holding(real, db.data_dir())) return fmt::format("Source lies in {}", place->what);
  return std::nullopt;
}

// The path of the opened source as the system resolves it: from the open descriptor, else
// from its folder's canonical path and its own name (which O_NOFOLLOW showed is no link).
std::filesystem::path real_source_path(const files::Fd& fd, const std::filesystem::path& source) {
  if (auto p = files::path_of(fd)) return *p;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::absolute(source, ec).parent_path();
  auto folder = std::filesystem::canonical(parent, ec);
  return ec ? std::filesystem::absolute(source, ec).lexically_normal() : folder / source.filename();
}

// Whether audio that players find lies a little way into the file (an MP3 behind zeros or
// a stray tag), as FFmpeg's probes see its first bytes.
bool audio_behind_leading_bytes(int fd) {
  constexpr std::size_t kProbeBytes = 1 << 20;
  std::string head(kProbeBytes, '\0');
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  head.resize(static_cast<std::size_t>(got));
  return audio::probes_as_audio(head);
}

constexpr std::string_view kPartialImportPrefix = ".import-";
constexpr std::string_view kPartialImportSuffix = ".partial";

}  // namespace

std::optional<records::IoError> detail::copy_descriptor(int from, int to, off_t size) {
  char buffer[1 << 16];
  off_t offset = 0;
  while (offset < size) {
    if (common::quit_requested()) return records::IoError::from_errno(ECANCELED);
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(sizeof buffer), size - offset));
    ssize_t n = ::pread(from, buffer, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return records::IoError::from_errno(errno);
    }
    if (n == 0)
      return records::IoError::custom(records::IoError::Kind::UnexpectedEof,
                                      "the file got shorter while it was imported; import it again once it is written");
    offset += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return records::IoError::from_errno(errno);
      }
      done += w;
    }
  }
  return std::nullopt;
}

namespace {

// Whether the open file is the database (or its journal files) or the key of the stored
// secrets, whatever name or link reached it: compared by device and inode.
std::optional<std::string> same_file_as_own(const struct stat& opened, const Database& db) {
  auto same = [&](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
  };
  const std::string base = db.database_path().string();
  for (const std::string& p : {base, base + "-wal", base + "-shm"})
    if (same(p)) return std::string("Source is the application's database");
  if (auto key = platform::secrets::key_file_path(); key && same(*key))
    return std::string("Source is the application's key file");
  return std::nullopt;
}

}  // namespace

uint32_t remove_partial_imports(Database& db) {
  namespace fs = std::filesystem;
  uint32_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(db.audio_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPartialImportPrefix) || !name.ends_with(kPartialImportSuffix)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

StorageResult<int64_t> insert_imported_meeting(Database& db, std::string_view source_path) {
  namespace fs = std::filesystem;
  using Kind = records::IoError::Kind;
  fs::path source{std::string(source_path)};
  std::error_code ec;
  if (!entry_exists(source))
    return std::unexpected(import_refusal(Kind::NotFound, fmt::format("Source file not found: {}", source_path)));

  // Only a regular file that is no link is opened, and without waiting: a FIFO or a device
  // would block or never end, and a link could lead anywhere.
  auto opened = files::open_regular_nofollow(source);
  if (!opened) {
    switch (opened.error().kind) {
      case files::OpenFailure::Kind::SymbolicLink:
        return std::unexpected(
            import_refusal(Kind::InvalidInput, fmt::format("Source is a symbolic link: {}", source_path)));
      case files::OpenFailure::Kind::System:
        return std::unexpected(StorageError(records::IoError::from_errno(opened.error().err)));
      default:
        return std::unexpected(
            import_refusal(Kind::InvalidInput, fmt::format("Source is not a regular file: {}", source_path)));
    }
  }
  const files::Fd& in = *opened;
  if (auto refused = forbidden_import_place(real_source_path(in, source), db))
    return std::unexpected(import_refusal(Kind::InvalidInput, fmt::format("{}: {}", *refused, source_path)));
  // A hard link to the key or the database lies anywhere and names neither: the open file
  // itself is compared.
  struct stat source_st {};
  if (::fstat(in.get(), &source_st) != 0) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
  if (auto refused = same_file_as_own(source_st, db))
    return std::unexpected(import_refusal(Kind::InvalidInput, fmt::format("{}: {}", *refused, source_path)));

  // Only audio: the file must open with the signature of a container the player and the
  // recognisers read.
  char head[files::kAudioSignatureBytes];
  ssize_t got;
  do {
    got = ::pread(in.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
  if (!files::sniff_audio_container(std::string_view(head, static_cast<std::size_t>(got))) &&
      !audio_behind_leading_bytes(in.get()))
    return std::unexpected(import_refusal(
        Kind::InvalidInput,
        fmt::format("Source is not an audio file (WAV, MP3, Ogg, FLAC, M4A or WebM): {}", source_path)));

  std::string file_name = source.filename().string();
  if (file_name.empty()) file_name = "imported.wav";
  fs::path audio_dir = db.audio_dir();
  fs::create_directories(audio_dir, ec);
  if (ec) return std::unexpected(StorageError(records::IoError::from_error_code(ec)));
  // The copy must fit: the free space of the audio folder is compared with the source's
  // length (a sparse file's too, whose copy takes its whole length).
  if (struct statvfs vfs {}; ::statvfs(audio_dir.c_str(), &vfs) == 0) {
    const auto free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    const auto need = static_cast<unsigned long long>(source_st.st_size);
    if (need > free_bytes)
      return std::unexpected(import_refusal(
          Kind::Other, fmt::format("Not enough free space for the import: the file needs {} bytes, the audio "
                                         "folder has {} bytes free: {}",
                                         need, free_bytes, source_path)));
  }
  const std::string uuid = detail::new_uuid();
  fs::path target = audio_dir / fmt::format("import_{}_{}", uuid, file_name);
  fs::path partial = audio_dir / fmt::format("{}{}{}", kPartialImportPrefix, uuid, kPartialImportSuffix);
  // The temporary copy is registered before it exists: a quit removes it while it is
  // copied, and one that came before it existed is seen once it does.
  auto removal = common::remove_at_quit(partial);
  if (!removal) return std::unexpected(StorageError(records::IoError::from_errno(removal.error())));
  // The copy is the user's alone whatever the source's mode: it may be a recording of a
  // private conversation taken from a shared folder.
  files::Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(StorageError(records::IoError::from_errno(errno)));
  std::optional<records::IoError> failure;
  if (common::quit_requested()) failure = records::IoError::from_errno(ECANCELED);
  if (!failure && ::fchmod(out.get(), 0600) != 0) failure = records::IoError::from_errno(errno);
  if (!failure) failure = detail::copy_descriptor(in.get(), out.get(), source_st.st_size);
  if (!failure && ::close(out.release()) != 0) failure = records::IoError::from_errno(errno);
  if (!failure && ::rename(partial.c_str(), target.c_str()) != 0) failure = records::IoError::from_errno(errno);
  if (failure) {
    // A copy cut short (a full disk, a file that shrank) must not stay behind.
    out.reset();
    std::error_code ignored;
    fs::remove(partial, ignored);
    removal->drop();
    return std::unexpected(StorageError(std::move(*failure)));
  }
  removal->drop();

  std::string started_at = records::format_rfc3339_offset(records::utc_now());
  std::string stem = source.stem().string();
  std::string title = fmt::format("Imported: {}", stem.empty() ? std::string("audio") : stem);

  auto conn = lock_connection(db);
  auto inserted = conn->execute(
      "INSERT INTO meetings (uuid, title, started_at, audio_path, status) VALUES (?1, ?2, ?3, ?4, 'captured')",
      detail::new_uuid(), title, started_at, lossy_path_text(target));
  if (!inserted) {
    // No row will ever point at the copy: remove it rather than leave an orphan that the
    // next start would register as a second meeting.
    fs::remove(target, ec);
    return std::unexpected(StorageError(inserted.error()));
  }
  return conn->last_insert_rowid();
}

namespace {

// The rates audio is recorded at lie between these: a header outside them (a WAV claiming
// 1 Hz) is no audio, and its length would be made up (16 KB at 1 Hz is "8,000 s", and its
// conversion a 256 MB file).
constexpr std::uint32_t kLowestImportRate = 1000;
constexpr std::uint32_t kHighestImportRate = 768000;

// The imported copy decoded to its end, or why it is no audio to keep: a WAV with no
// samples (it would be "processed" into nothing), a file FFmpeg cannot decode (the cause
// said), or a rate no audio has.
std::expected<audio::AudioFileFormat, std::string> decoded_or_refusal(const std::filesystem::path& copy,
                                                                      std::string_view source_path) {
  if (wav::holds_no_samples(copy)) return std::unexpected(fmt::format("The file holds no audio: {}", source_path));
  std::optional<std::uint32_t> rate;
  if (auto layout = wav::read_layout(copy)) rate = layout->sample_rate;
  if (rate && (*rate < kLowestImportRate || *rate > kHighestImportRate))
    return std::unexpected(
        fmt::format("The file is not audio: its header gives a sample rate of {} Hz: {}", *rate, source_path));
  auto format = audio::audio_file_format(copy);
  if (!format)
    return std::unexpected(fmt::format("The file cannot be imported because its audio cannot be decoded: {}: {}",
                                       format.error(), source_path));
  if (format->sample_rate < kLowestImportRate || format->sample_rate > kHighestImportRate)
    return std::unexpected(fmt::format("The file is not audio: its header gives a sample rate of {} Hz: {}",
                                       format->sample_rate, source_path));
  if (format->secs <= 0) return std::unexpected(fmt::format("The file holds no audio: {}", source_path));
  return format;
}

}  // namespace

StorageResult<int64_t> import_audio_file(Database& db, std::string_view source_path) {
  using Kind = records::IoError::Kind;
  auto id = insert_imported_meeting(db, source_path);
  if (!id) {
    // Outside home one answer, whatever is there (nothing, a folder, a device, a file that
    // is no audio, a file of the program's own). The reason goes to the log.
    auto home = files::home_folder();
    if (id.error().kind == StorageError::Kind::Io && (!home || !files::leads_inside(source_path, *home))) {
      log::warn(detail::kMeetingsTarget, "Refused an import from outside the home folder",
                {{"error", id.error().message()}});
      return std::unexpected(import_refusal(
          Kind::InvalidInput,
          fmt::format("Source cannot be imported (only a readable audio file with room for its copy can): {}",
                      source_path)));
    }
    return id;
  }
  // The copy is checked and measured, not the picked path, which may have changed since.
  auto stored = get_meeting_detail(db, *id);
  if (!stored) return std::unexpected(stored.error());
  const std::filesystem::path copy = stored->audio_path;
  auto decoded = decoded_or_refusal(copy, source_path);
  if (!decoded) {
    // Refused after all: the copy and its row go again.
    if (auto removed = delete_meeting_row(db, *id); removed) {
      std::error_code ignored;
      std::filesystem::remove(copy, ignored);
    } else {
      log::warn(detail::kMeetingsTarget, "Failed to remove the refused import",
                {{"meeting_id", *id}, {"error", removed.error().message()}});
    }
    return std::unexpected(import_refusal(Kind::InvalidData, std::move(decoded.error())));
  }
  // The length the decoded audio has, never a header's guess.
  if (auto ok = set_meeting_duration(db, *id, decoded->secs); !ok) {
    log::warn(detail::kMeetingsTarget, "Failed to store the imported audio's duration",
              {{"meeting_id", *id}, {"error", ok.error().message()}});
  }
  return id;
}

}  // namespace tw::storage
