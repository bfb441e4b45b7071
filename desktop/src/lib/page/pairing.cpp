// The pairing page: this computer, pairing it, joining a quorl, unpairing and
// uninstalling.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/lib/page/update.hpp"
#include "desktop/src/pairing/commands.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

api::CommandResult computer(const base::Context&, ComputerParts& c, const shell::Args&) {
  return pairing::computer(*c.agent, *c.line->item, c.settings->path,
                           pairing::system_rule_inputs());
}

api::CommandResult pair(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return pairing::pair(ctx, *c.session, *c.agent, c.settings->path, a.text("name"));
}

std::optional<std::string> quorl_check(const shell::Call& call, const shell::Args& a) {
  return record_arg_error<api::Quorl>(call, "quorl", "Quorl", a.any("quorl"));
}

api::CommandResult join_quorl(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  const auto quorl = record::read_parsed<api::Quorl>(a.any("quorl"), &shell::kArgWording);
  return pairing::join_quorl(ctx, *c.session, *c.agent, c.settings->path, *quorl);
}

api::CommandResult unpair(const base::Context&, ComputerParts& c, const shell::Args&) {
  return pairing::unpair(*c.agent, *c.line->item, c.settings->path, pairing::system_rule_inputs());
}

}  // namespace

std::vector<CommandEntry> pairing_rows() {
  using A = Arg;
  return {
      {"computer", Run::task, nullptr, &on_computer<computer>},
      {"pair", Run::task, nullptr, &on_computer<pair, true>, {{"name", A::text}}},
      {"join_quorl",
       Run::task,
       nullptr,
       &on_computer<join_quorl, true, quorl_check>,
       {{"quorl", A::any}}},
      {"unpair", Run::task, nullptr, &on_computer<unpair>},
      {"uninstall", Run::task, nullptr, &uninstall_command, {{"choices", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
