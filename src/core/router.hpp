// The command router: the page's commands registered by name, each call decoded and run
// as a task of the worker pool, answered once with JSON text or the error's display text.
#pragma once

#include "common/file_checks.hpp"
#include "records/json.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw::core {

class Application;
struct AppState;

// A command's answer: the result's JSON text, or the display text of its failure.
using CommandReply = std::expected<std::string, std::string>;

// An answer made piece by piece while it is sent, for one too large to be held at once (a
// long recording read back): each call of `next` appends the next piece of the JSON text
// to `out` and answers whether more follows; a failure (its display text) ends the answer.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The length the whole answer is expected to have (for who collects it into one text).
  virtual std::size_t size_hint() const = 0;
  virtual std::expected<bool, std::string> next(std::string& out) = 0;
};

// A streamed command's answer: the stream, or the display text of its failure.
using StreamReply = std::expected<std::shared_ptr<AnswerStream>, std::string>;

// A file the page's media elements read by themselves, in byte ranges (the player's
// recording): opened by its source with the rules of the command that reads it whole.
struct OpenedFile {
  files::Fd fd;
  std::uint64_t size_bytes = 0;
  std::string content_type;
};
using FileReply = std::expected<OpenedFile, std::string>;

// One command message from the bridge: name, arguments, calling window, reply channel.
struct CommandMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label = "main";
  std::function<void(CommandReply)> reply;
  // When set, a command that answers as a stream hands the stream here (to be sent as it
  // is made); otherwise its stream is collected into one text for `reply`.
  std::function<void(StreamReply)> stream_reply = {};
};

// Decodes the camelCase arguments of one call, with the bridge's refusal texts.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto it = find(key);
    if (!it) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    auto v = decode<T>(**it);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::move(*v);
  }

  // A missing key or null is absent.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto it = find(key);
    if (!it || (*it)->is_null()) return std::optional<T>{};
    auto v = decode<T>(**it);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  std::string_view command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

  // The decoder's message for a value that is not a T ("invalid type: ..., expected ...").
  template <typename T>
  static std::expected<T, std::string> decode(const nlohmann::json& v);

 private:
  std::optional<const nlohmann::json*> find(std::string_view key) const {
    if (!args_.is_object()) return std::nullopt;
    auto it = args_.find(key);
    if (it == args_.end()) return std::nullopt;
    return &*it;
  }
  std::string invalid(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

  std::string_view command_;
  const nlohmann::json& args_;
};

namespace detail {
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else return "integer";
}
}  // namespace detail

template <typename T>
std::expected<T, std::string> CommandArgs::decode(const nlohmann::json& v) {
  namespace je = records::json_errors;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(je::invalid_type(je::describe(v), "a string").text);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(je::invalid_type(je::describe(v), "a boolean").text);
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(je::invalid_value(je::describe(v), name).text);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(je::invalid_value(je::describe(v), name).text);
      return static_cast<T>(i);
    }
    return std::unexpected(je::invalid_type(je::describe(v), name).text);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number())
      return std::unexpected(je::invalid_type(je::describe(v), std::is_same_v<T, float> ? "f32" : "f64").text);
    return v.get<T>();
  } else {
    // Records and enumerations with a reader in the shared JSON layer.
    auto r = records::from_json_value<T>(v);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  }
}

// What a handler gets besides its arguments: the application handle (events, tray,
// windows) and, once the start-up hook has placed it, the shared application state.
class CommandContext {
 public:
  CommandContext(std::string_view command, const nlohmann::json& args, Application& app)
      : args_(command, args), app_(app) {}

  const CommandArgs& args() const { return args_; }
  Application& app() const { return app_; }
  // The managed application state; fails with the shell's text before the start-up hook
  // has handed it over.
  std::expected<std::shared_ptr<AppState>, std::string> state() const;

 private:
  CommandArgs args_;
  Application& app_;
};

// Whether a command's arguments name files or folders. Every string anywhere in such a
// command's arguments, whatever their shape (a record may also come as an array of its
// fields), is checked as a path before the handler runs; in other commands, the strings
// under the path keys (is_path_argument_key) are.
enum class PathArguments { None, Taken };

using CommandHandler = std::function<CommandReply(CommandContext&)>;
using StreamHandler = std::function<StreamReply(CommandContext&)>;
using FileHandler = std::function<FileReply(CommandContext&)>;

class CommandRouter {
 public:
  static constexpr std::size_t kMinNameBytes = 11;
  static constexpr std::size_t kMaxNameBytes = 29;

  // Tasks run on `workers`; the application handle is handed to every handler.
  CommandRouter(boost::asio::thread_pool& workers, Application& app) : workers_(workers), app_(app) {}

  // Registers a command; false when the name is outside 11..29 bytes or already taken.
  bool add(std::string name, CommandHandler handler, PathArguments paths = PathArguments::None);
  // Registers a command that answers as a stream (same name rules). Called without a
  // stream_reply, its stream is collected on the blocking pool into one reply.
  bool add_streamed(std::string name, StreamHandler handler, PathArguments paths = PathArguments::None);

  // Registers a source of files read in ranges (the bridge's /media/<name> route); false
  // when the name is taken. Opening runs on the caller's thread: it must be quick. Its
  // arguments are paths (PathArguments::Taken).
  bool add_file_source(std::string name, FileHandler handler);
  // Opens a file through the named source with the given arguments; nullopt when no
  // source has that name.
  std::optional<FileReply> open_file(std::string_view name, const nlohmann::json& args) const;

  // Routes one message: true when the name is known and its task was started; false (the
  // message released unanswered) otherwise. Never runs a handler itself, never waits.
  bool invoke_handler(CommandMessage message);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<CommandHandler> handler;
    std::shared_ptr<StreamHandler> stream_handler;
    PathArguments paths = PathArguments::None;
  };
  const Entry* find(std::string_view name) const;

  boost::asio::thread_pool& workers_;
  Application& app_;
  std::vector<std::pair<std::string, FileHandler>> file_sources_;
  // Grouped by name length, so a look-up compares only names of the same length.
  std::array<std::vector<Entry>, kMaxNameBytes + 1> by_length_{};
};

// The argument keys that name a file or a folder, wherever they sit in a call's arguments
// ("filePath", a capture config's "outputPath", a folder's "path", ...).
bool is_path_argument_key(std::string_view key);

// The refusal of a call one of whose path arguments cannot be used (see
// files::path_argument_problem), or nothing. Every call is checked before its handler runs.
std::optional<std::string> path_argument_refusal(std::string_view command, const nlohmann::json& args,
                                                 PathArguments paths = PathArguments::None);

// The shell's refusal of a name the router does not know.
std::string command_not_found_text(std::string_view name);

}  // namespace tw::core
