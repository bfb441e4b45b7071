// The link's Machine port, and the service's signing key it pins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cardlock/cardlock.hpp"
#include "agent/control/control.hpp"
#include "agent/enroll/enroll.hpp"
#include "agent/inspect/sampler.hpp"
#include "agent/link/ports.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

// The service's signing key, pinned once: the first key a join names is kept
// and saved with the identity; later ones never replace it.
class PinnedKey {
 public:
  PinnedKey(enroll::Identity identity, std::string path)
      : identity_(std::move(identity)), path_(std::move(path)) {}

  void Offer(const std::string& key);
  std::string Key() const;

 private:
  mutable std::mutex mu_;
  enroll::Identity identity_;
  const std::string path_;
};

// This machine: readings from the sampler (paused while the owner or the card
// locks say so), the hardware report, the pinned signing key, and whether the
// link is joined.
class MachinePort final : public link::Machine {
 public:
  MachinePort(inspect::Sampler& sampler, std::shared_ptr<cardlock::Guard> guard,
              control::Server* owner, base::Context ctx, PinnedKey& pinned,
              std::atomic<bool>& joined)
      : sampler_(sampler),
        guard_(std::move(guard)),
        owner_(owner),
        ctx_(std::move(ctx)),
        pinned_(pinned),
        joined_(joined) {}

  link::Readings Readings() override;
  // The report's text as inspect writes it: its key order is the service's.
  std::optional<std::string> Report(const base::Context& session) override;
  std::function<std::optional<std::string>()> Served;
  void ManifestKey(const std::string& key) override { pinned_.Offer(key); }
  void Connected(bool joined) override {
    joined_.store(joined);
    if (Changed) Changed();
  }
  // Tells whoever shows the link's state that it changed.
  std::function<void()> Changed;

  // The box's tiers and the session kinds given (both wait for the box's
  // answer), and whether sessions run in the open.
  std::function<std::vector<std::string>()> Tiers;
  std::function<std::vector<std::string>()> Access;
  bool OpenSessions = false;

 private:
  inspect::Sampler& sampler_;
  const std::shared_ptr<cardlock::Guard> guard_;
  control::Server* const owner_;
  const base::Context ctx_;
  PinnedKey& pinned_;
  std::atomic<bool>& joined_;
};

}  // namespace tarnwick::agentcmd
