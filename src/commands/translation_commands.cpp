// The translation language-pack commands: they hold the place of an engine this version
// does not have, and answer its missing-sidecar error through the engine lock.
#include "commands/commands.hpp"

#include "commands/detail/handler.hpp"
#include "common/log.hpp"
#include "core/app_state.hpp"
#include "records/json.hpp"
#include "translation/translation.hpp"

namespace tw::commands {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

core::CommandReply available_languages(core::CommandContext& ctx) {
  log::Span span("available_languages");
  TW_STATE(st);
  auto engine = st.translation_engine.lock();
  if (engine.was_poisoned()) return std::unexpected(std::string(kPoisoned));
  auto pairs = translation::list_translation_languages();
  if (!pairs) return std::unexpected(pairs.error().message());
  return records::to_json_string(*pairs);
}

core::CommandReply install_language_pack(core::CommandContext& ctx) {
  TW_ARG(from, ctx.args().required<std::string>("from"));
  TW_ARG(to, ctx.args().required<std::string>("to"));
  log::Span span("install_language_pack", {{"from", from}, {"to", to}});
  TW_STATE(st);
  auto engine = st.translation_engine.lock();
  if (engine.was_poisoned()) return std::unexpected(std::string(kPoisoned));
  if (auto installed = translation::install_translation_pack(from, to); !installed)
    return std::unexpected(installed.error().message());
  return detail::null_reply();
}

}  // namespace

void register_translation_commands(core::CommandRouter& router) {
  router.add("available_languages", available_languages);
  router.add("install_language_pack", install_language_pack);
}

}  // namespace tw::commands
