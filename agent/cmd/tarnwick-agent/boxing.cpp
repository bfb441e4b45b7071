// What the isolation box gives the rest of the agent: the hardware report's
// isolation fields and the built-in benchmark's sandbox.
#include "agent/cmd/tarnwick-agent/boxing.hpp"

#include "agent/guard/box.hpp"

namespace tarnwick::agentcmd {

BoxProbe::BoxProbe(std::function<void(const BoxFindings&)> then)
    : answer_(std::async(std::launch::async, [then = std::move(then)] {
                BoxFindings found;
                found.can = guard::CanIsolate();
                found.tiers = guard::Tiers(found.can);
                if (then) then(found);
                return found;
              }).share()) {}

inspect::Isolation BoxIsolation(const base::Context& ctx, const std::vector<std::string>& tiers) {
  inspect::Isolation iso;
  iso.tiers = tiers;
  if (auto runtime = guard::ContainerRuntime(ctx); !runtime.empty()) {
    iso.container_runtime = std::move(runtime);
  }
  iso.kvm = guard::KVM();
  return iso;
}

work::Sandbox BoxSandbox(std::function<base::Status()> can) {
  work::Sandbox sandbox;
  sandbox.CanIsolate = std::move(can);
  sandbox.BoxCommand = [](const base::Context& ctx, const std::string& id, const std::string& code,
                          const std::string& work, const std::vector<std::string>& argv,
                          int seconds, int memory_mb) -> base::Result<quiet::Command> {
    auto boxed = guard::BoxCommand(ctx, id, code, work, argv, seconds, memory_mb);
    if (!boxed) return base::fail(boxed.error());
    return quiet::Command{boxed->spec.argv, boxed->spec.env, boxed->spec.dir};
  };
  return sandbox;
}

}  // namespace tarnwick::agentcmd
