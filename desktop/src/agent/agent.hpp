// The supervisor of the agent program: where it is, where its folder is, the
// process the application started, and how that process is stopped.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "desktop/src/platform/process.hpp"

namespace tarnwick::desktop::agent {

// The managed state "agent".
struct Agent {
  std::string program;             // the agent program's path
  std::string folder;              // holds agent.json, control.json and agent.log
  platform::EnvPairs environment;  // added to the inherited environment at each start
  std::shared_ptr<const base::http::Client> control;  // the control endpoint's client

  std::mutex child_mu;
  std::optional<platform::Child> child;  // the agent this application started

  std::mutex starts_mu;
  std::vector<std::chrono::steady_clock::time_point> starts;

  // How long a stopped agent has to end by itself before its group is killed.
  std::chrono::milliseconds stop_grace{5000};
};

// Stops the agent this application started, if any: SIGTERM, up to
// `stop_grace` for it to end, then SIGKILL to its whole process group (so its
// model runtimes never outlive it), reaped; then control.json is deleted. An
// agent the application did not start is left alone.
void agent_stop(Agent& agent);

}  // namespace tarnwick::desktop::agent
