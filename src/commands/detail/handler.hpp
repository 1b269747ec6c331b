// What every command handler is written with: its arguments decoded and the application
// state looked up (each failure answered with the shell's refusal), the commands' log
// target, the null answer, the store's failure as the answer, and the sync-queueing tail
// of the meeting edits.
#pragma once

#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/router.hpp"
#include "records/errors.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// Decodes one argument (`expr`, a CommandArgs look-up) into `var`, or returns the
// decoder's refusal from the handler.
#define TW_ARG(var, expr)                                    \
  auto var##_arg = (expr);                                   \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// `var` names the managed application state (held until the handler returns), or the
// handler returns the shell's refusal while the start-up hook has not placed it yet.
#define TW_STATE(var)                                      \
  auto var##_st = ctx.state();                             \
  if (!var##_st) return std::unexpected(var##_st.error()); \
  core::AppState& var = **var##_st

namespace tw::commands::detail {

inline constexpr std::string_view kCommandsTarget = "tallywick_lib::commands";

inline core::CommandReply null_reply() { return std::string("null"); }

// The store's failure as the command's answer: its display text alone.
inline core::CommandReply storage_failure(const records::StorageError& e) { return std::unexpected(e.message()); }

// Queues the meeting's upsert for cloud sync; a failure is logged with `warn_text` and
// never becomes the answer.
void queue_meeting_upsert(storage::Database& db, int64_t meeting_id, std::string_view warn_text);

}  // namespace tw::commands::detail
