// One refresh of this computer: the working rules read afresh and applied to
// the agent, the tray's status line set, and the whole picture answered as the
// computer view; and the page's commands that show it and change the rules.
//
// Everything here blocks (the control endpoint, child processes, the settings
// file): run it on the runtime's blocking pool.
#pragma once

#include <optional>
#include <string>

#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/rules/rules.hpp"
#include "desktop/src/shell/tray.hpp"

namespace tarnwick::desktop::pairing {

struct ComputerView {
  agent::AgentView agent;
  std::optional<Quorl> quorl;
  Rules rules;
  std::optional<rules::WaitReason> held;
};

// {"agent", "quorl", "rules", "held"}, compact.
api::Json status_view_json(const ComputerView& view);
std::string status_view_write(const ComputerView& view);

// This computer's idle time (GNOME's monitor, else X), power supplies and
// local clock.
rules::RuleInputs& system_rule_inputs();

// Reads the rules, works out why work is held, keeps the agent running,
// pauses or resumes it when its pause differs, files an error report when it
// cannot be kept running, and sets the status line.
ComputerView agent_refresh(agent::Agent& agent, shell::TrayLine& line,
                           const std::string& settings_path, rules::RuleInputs& inputs);

// The page's commands; each answers the computer view.
api::CommandResult computer(agent::Agent& agent, shell::TrayLine& line,
                            const std::string& settings_path, rules::RuleInputs& inputs);
// "settings" when the file cannot be written (nothing else happens then);
// "agent_silent" when the agent did not answer (the setting stays written).
api::CommandResult set_paused(agent::Agent& agent, shell::TrayLine& line,
                              const std::string& settings_path, rules::RuleInputs& inputs,
                              bool paused);
// Every rule but the pause by hand, which keeps its stored value.
api::CommandResult set_rules(agent::Agent& agent, shell::TrayLine& line,
                             const std::string& settings_path, rules::RuleInputs& inputs,
                             const Rules& rules);

}  // namespace tarnwick::desktop::pairing
