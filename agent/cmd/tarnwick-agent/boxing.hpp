// The isolation box as the connected agent and the bench verb use it.
#pragma once

#include "agent/inspect/inspect.hpp"
#include "agent/work/work.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

// The hardware report's "isolation", "container_runtime" and "kvm".
inspect::Isolation BoxIsolation(const base::Context& ctx);

// The built-in benchmark boxed in the sandbox tier where this machine can.
work::Sandbox BoxSandbox();

}  // namespace tarnwick::agentcmd
