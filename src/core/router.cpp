// CommandRouter: name look-up by length group and one worker-pool task per call.
#include "core/router.hpp"

#include "common/file_checks.hpp"
#include "common/log.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"

#include <boost/asio/post.hpp>
#include <sys/mman.h>

#include <cstdint>

namespace tw::core {

namespace {
constexpr const char* kRouterTarget = "tallywick_lib::router";
}

bool is_path_argument_key(std::string_view key) {
  constexpr std::string_view kKeys[] = {"filePath", "outputPath", "path",        "folder",
                                        "fileName", "defaultPath", "directory", "targetPath"};
  for (auto k : kKeys)
    if (key == k) return true;
  return false;
}

namespace {

// The first string that cannot be a path, walked without recursion (no nesting of the
// arguments can exhaust the stack): every string when `all`, else those under a path key
// (an array's items under the key of the array). A string is named by the key it sits
// under, or the nearest one above it.
std::optional<std::string> first_path_problem(std::string_view command, const nlohmann::json& args, bool all) {
  struct Item {
    const nlohmann::json* value;
    std::string_view key;
  };
  std::vector<Item> pending{{&args, std::string_view()}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    const nlohmann::json& v = *item.value;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) pending.push_back({&*it, it.key()});
    } else if (v.is_array()) {
      for (const auto& element : v) pending.push_back({&element, item.key});
    } else if (v.is_string() && (all || is_path_argument_key(item.key))) {
      if (auto problem = files::path_argument_problem(v.get_ref<const std::string&>()))
        return fmt::format("invalid args `{}` for command `{}`: {}", item.key, command, *problem);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> path_argument_refusal(std::string_view command, const nlohmann::json& args,
                                                 PathArguments paths) {
  return first_path_problem(command, args, paths == PathArguments::Taken);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::expected<std::shared_ptr<AppState>, std::string> CommandContext::state() const {
  auto s = app_.state();
  if (!s)
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        args_.command()));
  return s;
}

bool CommandRouter::add(std::string name, CommandHandler handler, PathArguments paths) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes || find(name)) return false;
  auto& group = by_length_[name.size()];
  group.push_back(Entry{std::move(name), std::make_shared<CommandHandler>(std::move(handler)), nullptr, paths});
  return true;
}

bool CommandRouter::add_streamed(std::string name, StreamHandler handler, PathArguments paths) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes || find(name)) return false;
  auto& group = by_length_[name.size()];
  group.push_back(Entry{std::move(name), nullptr, std::make_shared<StreamHandler>(std::move(handler)), paths});
  return true;
}

bool CommandRouter::add_file_source(std::string name, FileHandler handler) {
  for (const auto& [n, h] : file_sources_)
    if (n == name) return false;
  file_sources_.emplace_back(std::move(name), std::move(handler));
  return true;
}

std::optional<FileReply> CommandRouter::open_file(std::string_view name, const nlohmann::json& args) const {
  for (const auto& [n, handler] : file_sources_) {
    if (n != name) continue;
    try {
      if (auto refusal = path_argument_refusal(n, args, PathArguments::Taken)) {
        log::warn(kRouterTarget, "open_file: refused a path argument", {{"source", n}, {"error", *refusal}});
        return FileReply(std::unexpected(std::move(*refusal)));
      }
      CommandContext ctx(n, args, app_);
      return handler(ctx);
    } catch (const std::exception& e) {
      log::error(kRouterTarget, "open_file: source failed unexpectedly", {{"source", n}, {"error", e.what()}});
      return FileReply(std::unexpected(std::string(e.what())));
    }
  }
  return std::nullopt;
}

const CommandRouter::Entry* CommandRouter::find(std::string_view name) const {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return nullptr;
  for (const auto& e : by_length_[name.size()])
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> CommandRouter::names() const {
  std::vector<std::string> out;
  for (const auto& group : by_length_)
    for (const auto& e : group) out.push_back(e.name);
  return out;
}

namespace {

// Asks for a large buffer to be backed by huge pages where the system allows it: a long
// recording's collected answer is some 300 MB of fresh memory, and touched page by page its
// first write faults in some 75,000 pages. Only a hint: refused, the buffer works as before.
void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The whole answer of a stream as one text.
CommandReply collect(AnswerStream& stream) {
  std::string answer;
  answer.reserve(stream.size_hint());
  prefer_huge_pages(answer.data(), answer.capacity());
  for (;;) {
    auto more = stream.next(answer);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return answer;
  }
}

// Runs a streamed command on a worker: its stream goes to the message's stream reply when
// it has one; otherwise it is collected into one text on the blocking pool.
void run_streamed(const StreamHandler& handler, Application& app, CommandMessage msg,
                  std::optional<std::string> refusal) {
  StreamReply stream = std::unexpected(std::string("command failed unexpectedly"));
  try {
    if (refusal) {
      stream = std::unexpected(std::move(*refusal));
    } else {
      CommandContext ctx(msg.command, msg.args, app);
      stream = handler(ctx);
    }
  } catch (const std::exception& e) {
    log::error(kRouterTarget, "invoke_handler: command failed unexpectedly", {{"command", msg.command}, {"error", e.what()}});
    stream = std::unexpected(std::string(e.what()));
  } catch (...) {
  }
  if (!stream && !refusal)
    log::warn(kRouterTarget, "invoke_handler: command failed", {{"command", msg.command}, {"error", stream.error()}});
  if (msg.stream_reply) {
    msg.stream_reply(std::move(stream));
    return;
  }
  CommandReply reply = std::unexpected(stream ? std::string("background task failed") : stream.error());
  if (stream) {
    try {
      reply = run_blocking(app, [s = *stream] { return collect(*s); });
    } catch (...) {
    }
  }
  if (msg.reply) msg.reply(std::move(reply));
}

}  // namespace

bool CommandRouter::invoke_handler(CommandMessage message) {
  const Entry* entry = find(message.command);
  if (!entry) return false;
  boost::asio::post(workers_, [handler = entry->handler, streamed = entry->stream_handler, paths = entry->paths,
                               &app = app_, msg = std::move(message)]() mutable {
    // Every call, whichever way it answers, has its path arguments checked first.
    std::optional<std::string> refusal;
    try {
      refusal = path_argument_refusal(msg.command, msg.args, paths);
    } catch (const std::exception& e) {
      refusal = std::string(e.what());
    }
    if (refusal) log::warn(kRouterTarget, "invoke_handler: refused a path argument", {{"command", msg.command}, {"error", *refusal}});
    if (streamed) {
      run_streamed(*streamed, app, std::move(msg), std::move(refusal));
      return;
    }
    CommandReply reply;
    try {
      if (refusal) {
        reply = std::unexpected(std::move(*refusal));
      } else {
        CommandContext ctx(msg.command, msg.args, app);
        reply = (*handler)(ctx);
      }
    } catch (const std::exception& e) {
      // A handler that throws still answers: its failure becomes the reply.
      log::error(kRouterTarget, "invoke_handler: command failed unexpectedly",
                 {{"command", msg.command}, {"error", e.what()}});
      reply = std::unexpected(std::string(e.what()));
    } catch (...) {
      reply = std::unexpected(std::string("command failed unexpectedly"));
    }
    // Every failure is told in the log too, whatever the page makes of it (a refused path
    // was logged above).
    if (!reply && !refusal)
      log::warn(kRouterTarget, "invoke_handler: command failed", {{"command", msg.command}, {"error", reply.error()}});
    if (msg.reply) msg.reply(std::move(reply));
  });
  return true;
}

}  // namespace tw::core
