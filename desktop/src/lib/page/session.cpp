// The account page: session, sign-in and sign-up, password reset, identity
// check and account deletion.
#include "desktop/src/session/session.hpp"

#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/commands.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;
using Body = api::CommandResult (*)(const base::Context&, session::Session&, const shell::Args&);

// Every account command takes "session" and its row's arguments, then runs
// its body on the pool.
template <Body body>
base::async::Task<void> on_session(shell::Call call, shell::AppHandle& app,
                                   const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  // Named here and lent to the helper: g++ 12 destroys objects passed by value
  // to a coroutine inside a co_await expression twice.
  const auto run = [&](const base::Context& ctx) { return body(ctx, *s, args); };
  co_await answer_on_pool(call, run);
}

api::CommandResult session_view(const base::Context& ctx, session::Session& s, const shell::Args&) {
  return session::session_view(ctx, s);
}

api::CommandResult sign_in(const base::Context& ctx, session::Session& s, const shell::Args& a) {
  // Worked out afresh at every sign-in: the computer may have been renamed.
  const std::string label = pairing::device_name_from_host(report::machine_name());
  return session::sign_in(ctx, s, a.text("email"), a.text("password"), label);
}

api::CommandResult sign_up(const base::Context& ctx, session::Session& s, const shell::Args& a) {
  return session::sign_up(ctx, s, a.text("email"), a.text("password"), a.text("display_name"));
}

api::CommandResult request_reset(const base::Context& ctx, session::Session& s,
                                 const shell::Args& a) {
  return session::request_reset(ctx, s, a.text("email"));
}

api::CommandResult sign_out(const base::Context& ctx, session::Session& s, const shell::Args&) {
  return session::sign_out(ctx, s);
}

}  // namespace

std::vector<CommandEntry> session_rows() {
  return {
      {"session_view", Run::task, nullptr, &on_session<session_view>},
      {"sign_in",
       Run::task,
       nullptr,
       &on_session<sign_in>,
       {{"email", A::text}, {"password", A::text}}},
      {"sign_out", Run::task, nullptr, &on_session<sign_out>},
      {"sign_up",
       Run::task,
       nullptr,
       &on_session<sign_up>,
       {{"email", A::text}, {"password", A::text}, {"display_name", A::text}}},
      {"request_reset", Run::task, nullptr, &on_session<request_reset>, {{"email", A::text}}},
      {"identity_view", Run::task},
      {"identity_cancel", Run::task, nullptr, nullptr, {{"check_id", A::text}}},
      {"deletion_view", Run::task},
      {"delete_account", Run::task, nullptr, nullptr, {{"confirm", A::text}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
