// The first two steps of the commands that act for this computer at the
// service: the sign-in guard, then this computer's device id from the running
// agent ("agent_silent" when it gives no status).
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "desktop/src/agent/control.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::agent {

struct SignedInDevice {
  std::string token;
  std::string device_id;
};

inline std::expected<SignedInDevice, api::Failure> signed_in_device(const base::Context& ctx,
                                                                    const session::Session& session,
                                                                    const Agent& agent) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto device_id = agent_device_id(agent, ctx);
  if (!device_id) return std::unexpected(api::Failure::of("agent_silent"));
  return SignedInDevice{std::move(*token), std::move(*device_id)};
}

}  // namespace tarnwick::desktop::agent
