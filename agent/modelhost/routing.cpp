// Where a chat call for a hosted model goes: to its runtime, or an answer
// at once when the model is not ready.
#include <fmt/format.h>

#include "agent/modelhost/detail/host.hpp"
#include "agent/modelhost/modelhost.hpp"

namespace tarnwick::modelhost {

using base::Context;

std::optional<Host::Route> Host::RouteOf(const std::string& name) const {
  std::string state;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    const auto found = items_.find(name);
    if (found == items_.end()) return std::nullopt;
    state = found->second->state;
    port = found->second->port;
  }
  Route route;
  if (state != "ready") {
    route.answer = {503, models::Problem("this model is not ready on the machine yet")};
    return route;
  }
  auto set = models::Set::Of(
      "hosted", {{name, fmt::format("http://127.0.0.1:{}", port), "", 0, file_of(name, ".key")}});
  if (!set) {
    route.answer = {502, models::Problem("this model's key could not be read on the machine")};
    return route;
  }
  if (ChatLimit.count() > 0) set->ChatLimit = ChatLimit;
  if (StreamLimit.count() > 0) set->StreamLimit = StreamLimit;
  route.relay = std::move(*set);
  return route;
}

std::optional<models::Answer> Host::ChatStream(const Context& ctx, const std::string& name,
                                               const std::string& body,
                                               const models::Emit* emit) const {
  auto route = RouteOf(name);
  if (!route) return std::nullopt;
  if (route->answer) return *route->answer;
  return emit ? route->relay->ChatStream(ctx, name, body, *emit)
              : route->relay->Chat(ctx, name, body);
}

}  // namespace tarnwick::modelhost
