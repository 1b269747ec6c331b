// CommandRouter: name look-up by length group and one worker-pool task per call.
#include "lib/router.hpp"

#include "common/log.hpp"
#include "lib/application.hpp"

#include <boost/asio/post.hpp>

namespace tw::lib {

namespace {
constexpr const char* kTarget = "tallywick_lib::router";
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

bool CommandRouter::add(std::string name, CommandHandler handler) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes || find(name)) return false;
  auto& group = by_length_[name.size()];
  group.push_back(Entry{std::move(name), std::make_shared<CommandHandler>(std::move(handler))});
  return true;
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

bool CommandRouter::invoke_handler(CommandMessage message) {
  const Entry* entry = find(message.command);
  if (!entry) return false;
  auto handler = entry->handler;
  boost::asio::post(workers_, [handler, &app = app_, msg = std::move(message)]() mutable {
    CommandReply reply;
    try {
      CommandContext ctx(msg.command, msg.args, app);
      reply = (*handler)(ctx);
    } catch (const std::exception& e) {
      // A handler that throws still answers: its failure becomes the reply.
      log::error(kTarget, "invoke_handler: command failed unexpectedly",
                 {{"command", msg.command}, {"error", e.what()}});
      reply = std::unexpected(std::string(e.what()));
    } catch (...) {
      reply = std::unexpected(std::string("command failed unexpectedly"));
    }
    if (msg.reply) msg.reply(std::move(reply));
  });
  return true;
}

}  // namespace tw::lib
