// The isolation box as the connected agent and the bench verb use it.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>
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
// answer, before anyone who waits for it sees it, and `known` once they can.
class BoxProbe {
 public:
  explicit BoxProbe(std::function<void(const BoxFindings&)> then = {},
                    std::function<void()> known = {});
  ~BoxProbe();  // waits for the answer
  BoxProbe(const BoxProbe&) = delete;
  BoxProbe& operator=(const BoxProbe&) = delete;
  // Waits for the answer.
  const BoxFindings& get() const { return answer_.get(); }
  // The answer if it has come, without waiting; null before.
  const BoxFindings* peek() const;

 private:
  std::promise<BoxFindings> promise_;
  std::shared_future<BoxFindings> answer_;
  std::thread asking_;
};

// The hardware report's "isolation", "container_runtime" and "kvm".
inspect::Isolation BoxIsolation(const base::Context& ctx, const std::vector<std::string>& tiers);

// The built-in benchmark boxed in the sandbox tier where this machine can;
// `can` answers whether it can.
work::Sandbox BoxSandbox(std::function<base::Status()> can);

}  // namespace tarnwick::agentcmd
