#include "agent/cmd/tarnwick-agent/inference.hpp"

#include "base/async.hpp"

namespace tarnwick::agentcmd {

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

}  // namespace tarnwick::agentcmd
