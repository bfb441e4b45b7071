// The connected agent's interactive sessions: the session runner built from
// the identity, the port the link calls for "access" and "access_end", and
// the session kinds this machine gives.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/cardlock/cardlock.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/link/ports.hpp"

namespace tarnwick::agentcmd {

struct Sessions {
  // Opens what `kinds` gives; an order while it gives none is only logged.
  std::shared_ptr<link::Access> port;
  // Waits for the session kinds this machine gives (found once, with the box's
  // tiers, and logged then).
  std::function<std::vector<std::string>()> kinds;
};

// Builds the runner (with `key` as its source of the pinned signing key),
// allows sessions in the open when asked, tidies the tenant account's
// authorized_keys. `tiers` waits for the tiers the box gives. The error ends
// the agent.
std::expected<Sessions, std::string> StartSessions(const enroll::Identity& identity,
                                                   std::function<std::string()> key,
                                                   std::shared_ptr<cardlock::Guard> guard,
                                                   bool open,
                                                   std::function<std::vector<std::string>()> tiers);

}  // namespace tarnwick::agentcmd
