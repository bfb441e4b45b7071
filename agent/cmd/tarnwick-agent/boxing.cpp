// What the isolation box gives the rest of the agent: the hardware report's
// isolation fields and the built-in benchmark's sandbox.
#include "agent/cmd/tarnwick-agent/boxing.hpp"

#include "agent/guard/box.hpp"

namespace tarnwick::agentcmd {

BoxProbe::BoxProbe(std::function<void(const BoxFindings&)> then, std::function<void()> known)
    : answer_(promise_.get_future().share()),
      asking_([this, then = std::move(then), known = std::move(known)] {
        BoxFindings found;
        found.can = guard::CanIsolate();
        found.tiers = guard::Tiers(found.can);
        if (then) then(found);
        promise_.set_value(std::move(found));
        if (known) known();
      }) {}

BoxProbe::~BoxProbe() {
  if (asking_.joinable()) asking_.join();
}

const BoxFindings* BoxProbe::peek() const {
  if (answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  return &answer_.get();
}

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
