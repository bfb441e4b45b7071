#include "agent/cmd/tarnwick-agent/access_port.hpp"

#include "agent/cmd/tarnwick-agent/cli.hpp"

namespace tarnwick::agentcmd {

void AccessPort::Open(const base::Context& life, const std::string& session_id,
                      const std::string& envelope) {
  if (kinds_.get().empty()) {
    Logf("a session was ordered, but this agent gives none");
    return;
  }
  if (!guard_) {
    runner_->Run(life, session_id, envelope);
    return;
  }
  auto release = guard_->Hold(life);
  if (!release) {
    Logf("session " + session_id +
         " was not opened: this machine's accelerator is busy with its owner's own work");
    return;
  }
  runner_->Run(life, session_id, envelope);
  (*release)();
}

}  // namespace tarnwick::agentcmd
