// The pairing page: this computer, pairing it, joining a quorl, unpairing and
// uninstalling.
#include <fmt/format.h>

#include "desktop/src/api/quorls.hpp"
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/pairing/commands.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

base::async::Task<void> on_computer(shell::Call call, shell::AppHandle& app, const CommandEntry&) {
  shell::Params p(call, app);
  auto parts = computer_parts(p);
  if (p.refuse()) co_return;
  const auto run = [&](const base::Context&) {
    return pairing::computer(*parts.agent, *parts.line->item, parts.settings->path,
                             pairing::system_rule_inputs());
  };
  co_await answer_on_pool(call, run);
}

base::async::Task<void> on_pair(shell::Call call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  auto parts = computer_parts(p);
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const auto run = [&](const base::Context& ctx) {
    return pairing::pair(ctx, *s, *parts.agent, parts.settings->path, args.text("name"));
  };
  co_await answer_on_pool(call, run);
}

base::async::Task<void> on_join_quorl(shell::Call call, shell::AppHandle& app,
                                      const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  auto parts = computer_parts(p);
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  auto quorl = record::read_parsed<api::Quorl>(args.any("quorl"), &shell::kArgWording);
  if (!quorl) {
    call.resolver->reject_text(
        fmt::format("invalid args `quorl` for command `{}`: expected struct Quorl: {}", call.name,
                    quorl.error().what()));
    co_return;
  }
  const api::Quorl chosen = *quorl;
  const auto run = [&](const base::Context& ctx) {
    return pairing::join_quorl(ctx, *s, *parts.agent, parts.settings->path, chosen);
  };
  co_await answer_on_pool(call, run);
}

base::async::Task<void> on_unpair(shell::Call call, shell::AppHandle& app, const CommandEntry&) {
  shell::Params p(call, app);
  auto parts = computer_parts(p);
  if (p.refuse()) co_return;
  const auto run = [&](const base::Context&) {
    return pairing::unpair(*parts.agent, *parts.line->item, parts.settings->path,
                           pairing::system_rule_inputs());
  };
  co_await answer_on_pool(call, run);
}

}  // namespace

std::vector<CommandEntry> pairing_rows() {
  using A = Arg;
  return {
      {"computer", Run::task, nullptr, &on_computer},
      {"pair", Run::task, nullptr, &on_pair, {{"name", A::text}}},
      {"join_quorl", Run::task, nullptr, &on_join_quorl, {{"quorl", A::any}}},
      {"unpair", Run::task, nullptr, &on_unpair},
      {"uninstall", Run::task, nullptr, nullptr, {{"choices", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
