#include "agent/cmd/tarnwick-agent/jobs_port.hpp"

#include "base/text.hpp"

namespace tarnwick::agentcmd {

base::Result<nlohmann::json> JobsPort::RunWorkload(const base::Context& task,
                                                   const std::string& workload,
                                                   const std::string& input) {
  const auto found = builtin_.find(workload);
  if (found == builtin_.end() || !found->second) {
    return base::fail("this agent cannot run " + base::quote(workload));
  }
  if (!guard_ || !workload.starts_with("gpu-")) return found->second(task, input);
  auto release = guard_->Hold(task);
  if (!release) return base::fail(release.error().message());
  auto result = found->second(task, input);
  (*release)();
  return result;
}

}  // namespace tarnwick::agentcmd
