// What the boards' files share: a board's answer, read afresh from the
// service with the agent's word on this computer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/src/agent/control.hpp"
#include "desktop/src/fleet/fleet.hpp"

namespace tarnwick::desktop::fleet::detail {

// The board's view of what was loaded, with this computer's device; or the
// load's failure.
template <class View, class Items>
api::CommandResult view_answer(std::expected<Items, api::Failure> items,
                               std::optional<std::string> this_device) {
  if (!items) return std::unexpected(std::move(items.error()));
  return record::write(View{std::move(*items), std::move(this_device)});
}

// The agent's word on this computer, then the whole view as `load` reads it.
template <class View, class Load>
api::CommandResult fresh_view(const base::Context& ctx, const session::Session& session,
                              const agent::Agent& agent, std::string_view token, Load load) {
  auto this_device = agent::agent_status_query(agent);
  return view_answer<View>(load(ctx, session.service(), token), std::move(this_device));
}

}  // namespace tarnwick::desktop::fleet::detail
