// The working rules page: pausing by hand and the rules themselves.
#include "desktop/src/rules/rules.hpp"

#include <fmt/format.h>

#include "desktop/src/lib/page/computer.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

base::async::Task<void> on_set_paused(shell::Call call, shell::AppHandle& app,
                                      const CommandEntry& row) {
  shell::Params p(call, app);
  auto parts = computer_parts(p);
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const bool paused = args.boolean("paused");
  const auto run = [&](const base::Context&) {
    return pairing::set_paused(*parts.agent, *parts.line->item, parts.settings->path,
                               pairing::system_rule_inputs(), paused);
  };
  co_await answer_on_pool(call, run);
}

base::async::Task<void> on_set_rules(shell::Call call, shell::AppHandle& app,
                                     const CommandEntry& row) {
  shell::Params p(call, app);
  auto parts = computer_parts(p);
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  auto given = record::read_parsed<rules::Rules>(args.any("rules"), &shell::kArgWording);
  if (!given) {
    call.resolver->reject_text(
        fmt::format("invalid args `rules` for command `{}`: expected struct Rules: {}", call.name,
                    given.error().what()));
    co_return;
  }
  const rules::Rules wanted = *given;
  const auto run = [&](const base::Context&) {
    return pairing::set_rules(*parts.agent, *parts.line->item, parts.settings->path,
                              pairing::system_rule_inputs(), wanted);
  };
  co_await answer_on_pool(call, run);
}

}  // namespace

std::vector<CommandEntry> rules_rows() {
  using A = Arg;
  return {
      {"set_paused", Run::task, nullptr, &on_set_paused, {{"paused", A::boolean}}},
      {"set_rules", Run::task, nullptr, &on_set_rules, {{"rules", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
