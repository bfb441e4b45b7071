#include "agent/modelhost/ports.hpp"

#include <nlohmann/json.hpp>

#include "base/async.hpp"

namespace tarnwick::modelhost {

std::optional<std::string> ModelsPort::Report() {
  return ToJSON(host_ ? host_->Report() : modelhost::Report{}, owner_.List());
}

base::Status ModelsPort::Order(const std::string& kind, const std::string& order) {
  // Without a host every order has the same answer, readable or not.
  if (kind == "install") {
    if (!host_) return base::fail("no_runtime");
    auto spec = ReadSpec(order);
    if (!spec) return base::fail("invalid");
    return host_->Install(std::move(*spec));
  }
  if (kind == "remove") {
    if (!host_) return base::fail("not_found");
    auto spec = ReadSpec(order);
    if (!spec) return base::fail("invalid");
    return host_->Remove(spec->name);
  }
  return base::fail("invalid");
}

base::async::Task<link::InferAnswer> InferencePort::Call(base::Context call, std::string model,
                                                         std::string body, link::Forward forward) {
  if (paused_ && paused_()) {
    co_return link::InferAnswer{503, models::Problem("this machine is paused by its owner")};
  }
  if (host_) {
    if (auto route = host_->RouteOf(model)) {
      if (route->answer) co_return link::InferAnswer{route->answer->status, route->answer->body};
      const auto hosted = co_await route->relay->Relay(call, model, body, forward);
      co_return link::InferAnswer{hosted.status, hosted.body};
    }
  }
  const auto owned = co_await owner_.Relay(call, model, body, forward);
  co_return link::InferAnswer{owned.status, owned.body};
}

}  // namespace tarnwick::modelhost
