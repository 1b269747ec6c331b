// The sync status and manual sync commands. The manual sync (back-fill, push, pull and
// apply) is the sync subsystem's; these decode, call it and answer.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "records/capture.hpp"
#include "records/errors.hpp"
#include "sync/pull.hpp"
#include "sync/session.hpp"

namespace tw::commands {
namespace {

core::CommandReply get_sync_status(core::CommandContext& ctx) {
  log::Span span("get_sync_status");
  TW_STATE(st);
  auto status = sync::load_sync_status(*st.db);
  if (!status) return std::unexpected(records::SyncError(status.error()).message());
  return records::sync_status_response(*status);
}

// How long the answer waits for the check at start that is still under way: longer than
// the check's own limit, so only a check that never ran answers false here.
constexpr auto kServiceCheckWait = std::chrono::milliseconds(5000);

// Whether the account service answered the check at start: the page's sign-in gate holds
// only then.
core::CommandReply account_service_reachable(core::CommandContext& ctx) {
  log::Span span("account_service_reachable");
  TW_STATE(st);
  return std::string(st.account_service->wait_for(kServiceCheckWait) ? "true" : "false");
}

core::CommandReply trigger_sync(core::CommandContext& ctx) {
  log::Span span("trigger_sync");
  TW_STATE(st);
  // Up to twenty pushes and a pull, each with its own time-out: a flow for the blocking pool.
  auto pushed = core::run_blocking(ctx.app(), [&st] { return sync::run_manual_sync(*st.db); });
  if (!pushed) return std::unexpected(pushed.error().message());
  return std::to_string(*pushed);
}

}  // namespace

void register_sync_commands(core::CommandRouter& router) {
  router.add("get_sync_status", get_sync_status);
  router.add("trigger_sync", trigger_sync);
  router.add("account_service_reachable", account_service_reachable);
}

}  // namespace tw::commands
