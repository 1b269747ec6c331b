// Small pieces the library command groups share: the log target, the null answer, the
// state look-up and the sync-queueing tail of the edits.
#pragma once

#include "common/log.hpp"
#include "core/app_state.hpp"
#include "core/router.hpp"
#include "records/errors.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// Decodes one argument or returns the shell's refusal from the handler.
#define TW_LIB_ARG(var, expr)                                  \
  auto var##_arg = (expr);                                 \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

#define TW_LIB_STATE(var)                                      \
  auto var##_st = ctx.state();                             \
  if (!var##_st) return std::unexpected(var##_st.error()); \
  core::AppState& var = **var##_st

namespace tw::commands::detail {

inline constexpr std::string_view kLibraryTarget = "tallywick_lib::commands";

inline core::CommandReply null_reply() { return std::string("null"); }

// The store's failure as the command's answer: its display text alone.
inline core::CommandReply storage_failure(const records::StorageError& e) { return std::unexpected(e.message()); }

// Queues the meeting's upsert for cloud sync; a failure is logged with `warn_text` and
// never becomes the answer.
void queue_meeting_upsert(storage::Database& db, int64_t meeting_id, std::string_view warn_text);

}  // namespace tw::commands::detail
