// The Ask AI commands: a meeting's conversation, one question answered (the model's work on
// the blocking pool), and the conversation cleared.
#include "commands/commands.hpp"

#include "chat/chat.hpp"
#include "commands/detail/handler.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "records/json.hpp"

#include <string>

namespace tw::commands {
namespace {

using detail::null_reply;

void write_turn(records::JsonWriter& w, const chat::ChatTurn& turn) {
  w.begin_object();
  records::write_member(w, "id", turn.id);
  records::write_member(w, "question", turn.question);
  records::write_member(w, "answer", turn.answer);
  w.end_object();
}

core::CommandReply get_meeting_chat(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("get_meeting_chat", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  auto turns = chat::meeting_chat(*st.db, meeting_id);
  if (!turns) return std::unexpected(std::move(turns.error()));
  records::JsonWriter w;
  w.begin_array();
  for (const auto& turn : *turns) write_turn(w, turn);
  w.end_array();
  return w.take();
}

core::CommandReply ask_meeting_chat(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  TW_ARG(question, ctx.args().required<std::string>("question"));
  // The question is the user's words: its length goes into the log, never the words.
  log::Span span("ask_meeting_chat", {{"meeting_id", meeting_id}, {"question_len", question.size()}});
  TW_STATE(st);
  // A model answers in seconds to minutes: a blocking worker holds the run, the command
  // worker only waits.
  auto turn = core::run_blocking(ctx.app(), [&] { return chat::ask_meeting_chat(st, meeting_id, question); });
  if (!turn) return std::unexpected(std::move(turn.error()));
  records::JsonWriter w;
  write_turn(w, *turn);
  return w.take();
}

core::CommandReply clear_meeting_chat(core::CommandContext& ctx) {
  TW_ARG(meeting_id, ctx.args().required<int64_t>("meetingId"));
  log::Span span("clear_meeting_chat", {{"meeting_id", meeting_id}});
  TW_STATE(st);
  if (auto cleared = chat::clear_meeting_chat(*st.db, meeting_id); !cleared) return std::unexpected(cleared.error());
  return null_reply();
}

}  // namespace

void register_chat_commands(core::CommandRouter& router) {
  router.add("get_meeting_chat", get_meeting_chat);
  router.add("ask_meeting_chat", ask_meeting_chat);
  router.add("clear_meeting_chat", clear_meeting_chat);
}

}  // namespace tw::commands
