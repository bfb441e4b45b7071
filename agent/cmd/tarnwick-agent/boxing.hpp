// The isolation box as the connected agent and the bench verb use it.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/inspect/inspect.hpp"
#include "agent/work/work.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::agentcmd {

// What the box gives this machine, found once.
struct BoxFindings {
  base::Status can;                // whether customer work can be isolated
  std::vector<std::string> tiers;  // the tiers given, none when it cannot
};

// Asks the system manager on a thread of its own (it may take a while, so the
// connected agent asks beside its first dial); `then` runs there with the
// answer, before anyone who waits for it sees it.
class BoxProbe {
 public:
  explicit BoxProbe(std::function<void(const BoxFindings&)> then = {});
  // Waits for the answer.
  const BoxFindings& get() const { return answer_.get(); }

 private:
  std::shared_future<BoxFindings> answer_;
};

// The hardware report's "isolation", "container_runtime" and "kvm".
inspect::Isolation BoxIsolation(const base::Context& ctx, const std::vector<std::string>& tiers);

// The built-in benchmark boxed in the sandbox tier where this machine can;
// `can` answers whether it can.
work::Sandbox BoxSandbox(std::function<base::Status()> can);

}  // namespace tarnwick::agentcmd
