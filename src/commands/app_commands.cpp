// The application-mode, tray-tooltip and usage-statistics commands.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/application.hpp"
#include "records/capture.hpp"
#include "storage/telemetry_repo.hpp"

namespace tw::commands {

namespace {

core::CommandReply get_app_mode(core::CommandContext& ctx) {
  TW_STATE(st);
  // The folder as the platform displays it; bytes without a text form become U+FFFD in
  // the JSON writer.
  records::AppMode mode{st.portable, st.data_dir.string()};
  return records::app_mode_response(mode);
}

core::CommandReply update_tray_tooltip(core::CommandContext& ctx) {
  TW_ARG(text, ctx.args().required<std::string>("text"));
  log::info(detail::kCommandsTarget, "update_tray_tooltip", {{"text", text}});
  if (auto r = ctx.app().set_tray_tooltip(core::Application::kTrayId, text); !r) return std::unexpected(r.error());
  return detail::null_reply();
}

core::CommandReply get_telemetry_stats(core::CommandContext& ctx) {
  log::info(detail::kCommandsTarget, "get_telemetry_stats");
  TW_STATE(st);
  auto stats = storage::load_telemetry_stats(*st.db);
  if (!stats) return std::unexpected(stats.error().message());
  return records::telemetry_stats_response(*stats);
}

}  // namespace

void register_app_commands(core::CommandRouter& router) {
  router.add("get_app_mode", get_app_mode);
  router.add("update_tray_tooltip", update_tray_tooltip);
  router.add("get_telemetry_stats", get_telemetry_stats);
}

}  // namespace tw::commands
