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
  // Empty when this machine gives no session kinds.
  std::shared_ptr<link::Access> port;
  std::vector<std::string> kinds;
};

// Builds the runner (with `key` as its source of the pinned signing key),
// allows sessions in the open when asked, tidies the tenant account's
// authorized_keys and logs what is given. The error ends the agent.
std::expected<Sessions, std::string> StartSessions(const enroll::Identity& identity,
                                                   std::function<std::string()> key,
                                                   std::shared_ptr<cardlock::Guard> guard,
                                                   bool open);

}  // namespace tarnwick::agentcmd
