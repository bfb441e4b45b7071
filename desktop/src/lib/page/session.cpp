// The account page: session, sign-in and sign-up, password reset, identity
// check and account deletion.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/deletion/deletion.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/commands.hpp"
#include "desktop/src/session/identity.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;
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

api::CommandResult identity_view(const base::Context& ctx, session::Session& s,
                                 const shell::Args&) {
  return session::identity_view(ctx, s);
}

api::CommandResult identity_cancel(const base::Context& ctx, session::Session& s,
                                   const shell::Args& a) {
  return session::identity_cancel(ctx, s, a.text("check_id"));
}

api::CommandResult deletion_view(const base::Context& ctx, session::Session& s,
                                 const shell::Args&) {
  return deletion::deletion_view(ctx, s);
}

// Also takes "agent" and "settings": the deletion clears what this computer
// kept of the account.
base::async::Task<void> on_delete_account(shell::Call call, shell::AppHandle& app,
                                          const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  auto agent = p.state<agent::Agent>("agent");
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const deletion::DeletionParts parts{*s, *agent, settings->path};
  const auto run = [&](const base::Context& ctx) {
    return deletion::delete_account(ctx, parts, args.text("confirm"));
  };
  co_await answer_on_pool(call, run);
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
      {"identity_view", Run::task, nullptr, &on_session<identity_view>},
      {"identity_cancel",
       Run::task,
       nullptr,
       &on_session<identity_cancel>,
       {{"check_id", A::text}}},
      {"deletion_view", Run::task, nullptr, &on_session<deletion_view>},
      {"delete_account", Run::task, nullptr, &on_delete_account, {{"confirm", A::text}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
