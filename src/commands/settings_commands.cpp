// The settings commands: the whole settings record read and replaced, with start at log-in
// brought in line after a successful save and a changed audio retention applied at once.
#include "commands/commands.hpp"

#include "autostart/autostart.hpp"
#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/blocking.hpp"
#include "net/http.hpp"
#include "records/settings.hpp"
#include "storage/settings_repo.hpp"

namespace tw::commands {

namespace {

constexpr const char* kSettingsCommandsTarget = "tallywick_lib::commands::settings";

core::CommandReply get_settings(core::CommandContext& ctx) {
  log::Span span("get_settings");
  TW_STATE(st);
  auto settings = storage::load_settings(*st.db);
  if (!settings) return std::unexpected(settings.error().message());
  return records::app_settings_response(*settings);
}

core::CommandReply update_settings(core::CommandContext& ctx) {
  // The record holds the service key and the hub token: the span carries no fields.
  log::Span span("update_settings");
  TW_ARG(settings, ctx.args().required<records::AppSettings>("settings"));
  TW_STATE(st);
  if (auto invalid = records::validate_settings(settings)) return std::unexpected(*invalid);
  // A proxy address the HTTP clients cannot read would be passed over at every download:
  // it is refused here, where the user can still fix it. Empty means the system proxy.
  if (settings.http_proxy && !settings.http_proxy->empty()) {
    if (auto parsed = net::parse_proxy_url(*settings.http_proxy); !parsed)
      return std::unexpected(fmt::format("HTTP proxy address is not valid ({})", parsed.error()));
  }
  const storage::DatabasePtr db = st.db;
  const auto before = storage::load_settings(*db);
  // Saved first, in one transaction: start at log-in follows only a record that was stored,
  // so a failed save never leaves the entry out of line with the stored flag.
  if (auto saved = storage::save_settings(*db, settings); !saved) return std::unexpected(saved.error().message());
  if (auto synced = autostart::set_autostart(settings.launch_at_login); !synced)
    log::warn(kSettingsCommandsTarget, fmt::format("Failed to sync auto-start registry: {}", synced.error()));
  // A new audio retention applies at once, as the start-up applies the stored one: the
  // audio the new period no longer keeps goes now, not at the next start.
  if (!before || before->audio_retention_days != settings.audio_retention_days) {
    const std::uint32_t days = settings.audio_retention_days;
    auto cleaned = core::run_blocking(ctx.app(), [db, days] { return storage::cleanup_expired_audio(*db, days); });
    if (!cleaned)
      log::warn(kSettingsCommandsTarget, fmt::format("Audio retention cleanup failed: {}", cleaned.error().message()));
  }
  return detail::null_reply();
}

}  // namespace

void register_settings_commands(core::CommandRouter& router) {
  router.add("get_settings", get_settings);
  router.add("update_settings", update_settings);
}

}  // namespace tw::commands
