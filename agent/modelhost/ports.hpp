// The link's model ports over the model host and the owner's servers: the
// hosted models are asked first, the owner's answer the rest, and a machine
// its owner paused answers no call.
#pragma once

#include <functional>
#include <memory>

#include "agent/link/ports.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "agent/models/models.hpp"

namespace tarnwick::modelhost {

class ModelsPort final : public link::Models {
 public:
  // `host` may be null (no model host on this machine).
  ModelsPort(Host* host, const models::Set& owner) : host_(host), owner_(owner) {}
  std::optional<std::string> Report() override;
  base::Status Order(const std::string& kind, const std::string& order) override;
  link::Signal& Changed() override { return host_ ? host_->Changes() : unchanged_; }

 private:
  Host* const host_;
  const models::Set& owner_;
  link::Signal unchanged_;
};

class InferencePort final : public link::Inference {
 public:
  InferencePort(Host* host, const models::Set& owner, std::function<bool()> paused)
      : host_(host), owner_(owner), paused_(std::move(paused)) {}
  bool Streams() override { return true; }
  base::async::Task<link::InferAnswer> Call(base::Context call, std::string model, std::string body,
                                            link::Forward forward) override;

 private:
  Host* const host_;
  const models::Set& owner_;
  const std::function<bool()> paused_;
};

}  // namespace tarnwick::modelhost
