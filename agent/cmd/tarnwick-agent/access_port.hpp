// The link's Access port: interactive sessions handed to the session runner.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/access/access.hpp"
#include "agent/cardlock/cardlock.hpp"
#include "agent/link/ports.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

// Sessions beside the link; with the cards shared, a session takes them
// first, waiting at most 90 s for the owner's own work. `kinds` are the
// session kinds this machine gives: with none, an order is only logged.
class AccessPort final : public link::Access {
 public:
  AccessPort(std::shared_ptr<access::Runner> runner, std::shared_ptr<cardlock::Guard> guard,
             std::shared_future<std::vector<std::string>> kinds)
      : runner_(std::move(runner)), guard_(std::move(guard)), kinds_(std::move(kinds)) {}

  void Open(const base::Context& life, const std::string& session_id,
            const std::string& envelope) override;
  void End(const std::string& session_id) override { runner_->End(session_id); }

 private:
  const std::shared_ptr<access::Runner> runner_;
  const std::shared_ptr<cardlock::Guard> guard_;
  const std::shared_future<std::vector<std::string>> kinds_;
};

}  // namespace tarnwick::agentcmd
