// The states the pages of this computer take: the agent, the tray's status
// line and the settings file.
#pragma once

#include <memory>

#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/refresh.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib::page {

struct ComputerParts {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<StatusLine> line;
  std::shared_ptr<pairing::SettingsFile> settings;
};

inline ComputerParts computer_parts(shell::Params& p) {
  ComputerParts out;
  out.agent = p.state<agent::Agent>("agent");
  out.settings = p.state<pairing::SettingsFile>("settings");
  out.line = p.state<StatusLine>("line");
  return out;
}

}  // namespace tarnwick::desktop::lib::page
