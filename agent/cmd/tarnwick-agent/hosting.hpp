// The models of connect's start-up: the owner's own servers from the models
// file, the model host when this machine has a runtime, and the link's ports
// over both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/link/ports.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "agent/models/models.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::agentcmd {

struct Hosting {
  models::Set owner;
  std::unique_ptr<modelhost::Host> host;  // none: this machine hosts no models
  std::shared_ptr<link::Models> models;
  std::shared_ptr<link::Inference> inference;

  // The owner's pause reaches the hosted runtimes.
  void Pause(bool paused);
  // The report the control endpoint and the session send.
  std::string Report() const;
  // The models this machine serves, for the hardware report: the owner's
  // first, then the hosted ones ready to answer; none when both are empty.
  std::optional<std::string> Served() const;
};

// Reads the owner's models file and sets up the model host from the
// environment; a models file that does not load ends the agent.
base::Result<std::unique_ptr<Hosting>> LoadHosting();

// Starts the model host under `ctx` (a failure leaves the machine without
// one) and builds the ports; `paused` reads the owner's pause.
void StartHosting(Hosting& hosting, const base::Context& ctx, std::function<bool()> paused);

}  // namespace tarnwick::agentcmd
