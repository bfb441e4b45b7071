#include "agent/cmd/tarnwick-agent/inference_port.hpp"

#include "base/async.hpp"

namespace tarnwick::agentcmd {

base::async::Task<models::Answer> InferencePort::Call(base::Context call, std::string model,
                                                      std::string body, models::Emit forward) {
  if (paused_ && paused_()) {
    co_return models::Answer{503, models::Problem("this machine is paused by its owner")};
  }
  if (host_) {
    if (auto route = host_->RouteOf(model)) {
      if (route->answer) co_return *route->answer;
      co_return co_await route->relay->Relay(call, model, body, forward);
    }
  }
  co_return co_await owner_.Relay(call, model, body, forward);
}

}  // namespace tarnwick::agentcmd
