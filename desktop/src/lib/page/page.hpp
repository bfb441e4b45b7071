// What the page files share, here and in page.cpp. app.cpp holds the
// application's own commands, small enough to run at once on the thread that
// delivers the call; each other lib/page/<page>.cpp holds the rows of one
// page's commands and their adapters. An adapter takes the states and the
// row's arguments from the call, runs the command's body on a pool (mostly
// through `answer_on_pool`) and answers the call with the result, when there
// is one. The bodies are functions of the modules in desktop/src/, free of
// the shell, but for the update check and install, written in update.cpp.
#pragma once

#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/context.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/shell/call.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib::page {

// The rows of each page, in the page's order.
std::vector<CommandEntry> session_rows();
std::vector<CommandEntry> pairing_rows();
std::vector<CommandEntry> rules_rows();
std::vector<CommandEntry> models_rows();
std::vector<CommandEntry> public_rows();
std::vector<CommandEntry> fleet_rows();
std::vector<CommandEntry> wallet_rows();
std::vector<CommandEntry> update_rows();
std::vector<CommandEntry> app_rows();

// Resolves the call with the result, or rejects it with the failure's JSON.
void answer(const shell::Call& call, const api::CommandResult& result);

// A context of one call's own: a child of the one end_calls() ends.
base::Context call_context();

// Runs `body(ctx)` on the shared runtime's blocking pool (bodies wait on the
// service and the credential store) with the call's own context, ended once the
// body returns, and answers the call with the result.
template <class Body>
base::async::Task<void> answer_on_pool(const shell::Call& call, const Body& body,
                                       base::async::Pool& pool = shared_runtime().pool()) {
  const base::Context ctx = call_context();
  auto result =
      co_await base::async::blocking(pool, [&]() -> api::CommandResult { return body(ctx); });
  ctx.cancel();
  answer(call, result);
}

// The same on a thread of the call's own, for work with no time limit of its
// own (the local benchmark), which must hold no thread of either lane.
template <class Body>
base::async::Task<void> answer_on_own_thread(const shell::Call& call, const Body& body) {
  const base::Context ctx = call_context();
  base::async::Pool own(1, std::chrono::seconds(0));
  auto result =
      co_await base::async::blocking(own, [&]() -> api::CommandResult { return body(ctx); });
  ctx.cancel();
  answer(call, result);
}

using SessionBody = api::CommandResult (*)(const base::Context&, session::Session&,
                                           const shell::Args&);

// The adapter of a command that takes "session" and its row's arguments, then
// runs its body on the pool.
template <SessionBody body>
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

}  // namespace tarnwick::desktop::lib::page
