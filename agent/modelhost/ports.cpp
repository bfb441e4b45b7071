#include "agent/modelhost/ports.hpp"

#include <nlohmann/json.hpp>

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

link::InferAnswer InferencePort::answer(const base::Context& call, const std::string& model,
                                        const std::string& body, const models::Emit* emit) {
  if (paused_ && paused_()) return {503, models::Problem("this machine is paused by its owner")};
  if (host_) {
    auto hosted = host_->ChatStream(call, model, body, emit);
    if (hosted.hosted) return {hosted.status, std::move(hosted.body)};
  }
  auto owned = emit ? owner_.ChatStream(call, model, body, *emit) : owner_.Chat(call, model, body);
  return {owned.status, std::move(owned.body)};
}

link::InferAnswer InferencePort::Answer(const base::Context& call, const std::string& model,
                                        const std::string& body) {
  return answer(call, model, body, nullptr);
}

link::InferAnswer InferencePort::Stream(const base::Context& call, const std::string& model,
                                        const std::string& body, const link::Forward& forward) {
  const models::Emit emit = forward;
  return answer(call, model, body, &emit);
}

}  // namespace tarnwick::modelhost
