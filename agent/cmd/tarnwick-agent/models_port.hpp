// The link's Models port over the model host and the owner's servers: the
// report lists the owner's models first, and orders go to the host.
#pragma once

#include <optional>
#include <string>

#include "agent/link/ports.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "agent/models/models.hpp"

namespace tarnwick::agentcmd {

class ModelsPort final : public link::Models {
 public:
  // `host` may be null (no model host on this machine).
  ModelsPort(modelhost::Host* host, const models::Set& owner) : host_(host), owner_(owner) {}
  std::optional<std::string> Report() override;
  base::Status Order(const std::string& kind, const std::string& order) override;
  link::Signal& Changed() override { return host_ ? host_->Changes() : unchanged_; }

 private:
  modelhost::Host* const host_;
  const models::Set& owner_;
  link::Signal unchanged_;
};

}  // namespace tarnwick::agentcmd
