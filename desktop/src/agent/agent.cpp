#include "desktop/src/agent/agent.hpp"

#include <signal.h>

#include "base/files.hpp"

namespace tarnwick::desktop::agent {

void agent_stop(Agent& agent) {
  std::optional<platform::Child> child;
  {
    std::lock_guard lock(agent.child_mu);
    child.swap(agent.child);
  }
  if (!child) return;
  child->signal(SIGTERM);
  child->wait_ended(agent.stop_grace);
  // The ended agent is not reaped yet, so its group id cannot have been reused.
  child->signal_group(SIGKILL);
  child->reap();
  (void)base::remove_file(base::join_path(agent.folder, "control.json"));
}

}  // namespace tarnwick::desktop::agent
