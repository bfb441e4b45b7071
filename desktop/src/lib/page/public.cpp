// The public page: public quorls, membership and their chat.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/public/public.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;

api::CommandResult public_view(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return public_::public_view(ctx, *c.session, *c.agent);
}

api::CommandResult public_member(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return public_::public_member(ctx, *c.session, *c.agent, a.text("quorl_id"), a.boolean("attach"));
}

api::CommandResult public_quorls(const base::Context& ctx, session::Session& s,
                                 const shell::Args& a) {
  return public_::public_quorls(ctx, s, a.text("q"));
}

api::CommandResult public_chat(const base::Context& ctx, session::Session& s,
                               const shell::Args& a) {
  return public_::public_chat(ctx, s, a.text("quorl_id"));
}

api::CommandResult chat_status(const base::Context& ctx, session::Session& s, const shell::Args&) {
  return public_::chat_status(ctx, s);
}

base::async::Task<void> chat_ask(shell::Call call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  const auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const auto messages =
      record_arg<std::vector<api::Message>>(call, "messages", "Message", args.any("messages"));
  if (!messages) co_return;
  const auto run = [&](const base::Context& ctx) { return public_::chat_ask(ctx, *s, *messages); };
  co_await answer_on_pool(call, run);
}

}  // namespace

std::vector<CommandEntry> public_rows() {
  return {
      {"public_view", Run::task, nullptr, &on_service<public_view>},
      {"public_quorls", Run::task, nullptr, &on_session<public_quorls>, {{"q", A::text}}},
      {"public_member",
       Run::task,
       nullptr,
       &on_service<public_member>,
       {{"quorl_id", A::text}, {"attach", A::boolean}}},
      {"public_chat", Run::task, nullptr, &on_session<public_chat>, {{"quorl_id", A::text}}},
      {"chat_status", Run::task, nullptr, &on_session<chat_status>},
      {"chat_ask", Run::task, nullptr, &chat_ask, {{"messages", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
