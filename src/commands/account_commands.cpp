// The account commands: sign-in, registration and sign-out with the maker's account
// service. The work is the sync session's; these decode, call it and answer.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "records/cloud.hpp"
#include "sync/session.hpp"

namespace tw::commands {
namespace {

template <typename F>
core::CommandReply account_reply(core::CommandContext& ctx, F sign_in) {
  TW_STATE(st);
  // The service call and the back-fill that follows it leave the command workers free.
  auto account = core::run_blocking(ctx.app(), [&] { return sign_in(*st.db); });
  if (!account) return std::unexpected(account.error().message());
  return records::cloud_account_response(*account);
}

core::CommandReply link_account(core::CommandContext& ctx) {
  TW_ARG(email, ctx.args().required<std::string>("email"));
  TW_ARG(password, ctx.args().required<std::string>("password"));
  log::Span span("link_account", {{"email", email}});  // the password is never a field
  return account_reply(ctx, [&](storage::Database& db) { return sync::link_cloud_account(db, email, password); });
}

core::CommandReply register_account(core::CommandContext& ctx) {
  TW_ARG(email, ctx.args().required<std::string>("email"));
  TW_ARG(password, ctx.args().required<std::string>("password"));
  TW_ARG(name, ctx.args().required<std::string>("name"));
  log::Span span("register_account", {{"email", email}, {"name", name}});
  return account_reply(
      ctx, [&](storage::Database& db) { return sync::register_cloud_account(db, email, password, name); });
}

core::CommandReply logout_account(core::CommandContext& ctx) {
  log::Span span("logout_account");
  TW_STATE(st);
  if (auto ok = sync::clear_sync_account(*st.db); !ok) return std::unexpected(ok.error().message());
  return detail::null_reply();
}

}  // namespace

void register_account_commands(core::CommandRouter& router) {
  router.add("link_account", link_account);
  router.add("register_account", register_account);
  router.add("logout_account", logout_account);
}

}  // namespace tw::commands
