#include "agent/cmd/tarnwick-agent/models_port.hpp"

namespace tarnwick::agentcmd {

std::optional<std::string> ModelsPort::Report() {
  return modelhost::ToJSON(host_ ? host_->Report() : modelhost::Report{}, owner_.List());
}

base::Status ModelsPort::Order(const std::string& kind, const std::string& order) {
  // Without a host every order has the same answer, readable or not.
  if (kind == "install") {
    if (!host_) return base::fail("no_runtime");
    auto spec = modelhost::ReadSpec(order);
    if (!spec) return base::fail("invalid");
    return host_->Install(std::move(*spec));
  }
  if (kind == "remove") {
    if (!host_) return base::fail("not_found");
    auto spec = modelhost::ReadSpec(order);
    if (!spec) return base::fail("invalid");
    return host_->Remove(spec->name);
  }
  return base::fail("invalid");
}

}  // namespace tarnwick::agentcmd
