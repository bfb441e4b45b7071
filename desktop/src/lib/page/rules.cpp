// The working rules page: pausing by hand and the rules themselves.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/rules/rules.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

api::CommandResult set_paused(const base::Context&, ComputerParts& c, const shell::Args& a) {
  return pairing::set_paused(*c.agent, *c.line->item, c.settings->path,
                             pairing::system_rule_inputs(), a.boolean("paused"));
}

std::optional<std::string> rules_check(const shell::Call& call, const shell::Args& a) {
  return record_arg_error<rules::Rules>(call, "rules", "Rules", a.any("rules"));
}

api::CommandResult set_rules(const base::Context&, ComputerParts& c, const shell::Args& a) {
  // The check has read it already: this read succeeds.
  const auto rules = record::read_parsed<rules::Rules>(a.any("rules"), &shell::kArgWording);
  return pairing::set_rules(*c.agent, *c.line->item, c.settings->path,
                            pairing::system_rule_inputs(), *rules);
}

}  // namespace

std::vector<CommandEntry> rules_rows() {
  using A = Arg;
  return {
      {"set_paused", Run::task, nullptr, &on_computer<set_paused>, {{"paused", A::boolean}}},
      {"set_rules",
       Run::task,
       nullptr,
       &on_computer<set_rules, false, rules_check>,
       {{"rules", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
