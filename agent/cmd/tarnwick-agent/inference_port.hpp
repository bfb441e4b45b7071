// The link's Inference port over the model host and the owner's servers: the
// hosted models are asked first, the owner's answer the rest, and a machine
// its owner paused answers no call.
#pragma once

#include <functional>
#include <string>

#include "agent/link/ports.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "agent/models/models.hpp"

namespace tarnwick::agentcmd {

class InferencePort final : public link::Inference {
 public:
  // `host` may be null (no model host on this machine).
  InferencePort(modelhost::Host* host, const models::Set& owner, std::function<bool()> paused)
      : host_(host), owner_(owner), paused_(std::move(paused)) {}
  bool Streams() override { return true; }
  base::async::Task<models::Answer> Call(base::Context call, std::string model, std::string body,
                                         models::Emit forward) override;

 private:
  modelhost::Host* const host_;
  const models::Set& owner_;
  const std::function<bool()> paused_;
};

}  // namespace tarnwick::agentcmd
