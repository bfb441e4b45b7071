#include "agent/cmd/tarnwick-agent/machine_port.hpp"

#include "agent/cmd/tarnwick-agent/boxing.hpp"
#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "agent/inspect/inspect.hpp"

namespace tarnwick::agentcmd {

namespace {

link::Readings readings_of(const std::optional<inspect::Sample>& sample, bool paused) {
  link::Readings r;
  r.State = paused ? "paused" : "idle";
  if (!sample) return r;
  if (sample->GPUs) {
    r.GPUs.emplace();
    for (const auto& g : *sample->GPUs) {
      r.GPUs->push_back({g.UtilPct, g.MemoryUsedMB, g.MemoryTotalMB, g.TemperatureC, g.PowerW});
    }
    r.PowerW = sample->PowerW;
  }
  r.NetRxKbps = sample->NetRxKbps;
  r.NetTxKbps = sample->NetTxKbps;
  return r;
}

}  // namespace

void PinnedKey::Offer(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!identity_.ManifestKey.empty()) {
    if (key != identity_.ManifestKey) {
      Logf(
          "the server now names a different signing key; keeping the one pinned at enrollment "
          "(enroll again to change it)");
    }
    return;
  }
  identity_.ManifestKey = key;
  if (auto saved = enroll::Save(path_, identity_); !saved) {
    Logf("could not save the server's signing key: " + saved.error().message());
  }
}

std::string PinnedKey::Key() const {
  std::lock_guard lock(mu_);
  return identity_.ManifestKey;
}

link::Readings MachinePort::Readings() {
  // The card locks are asked first: the owner's own work outranks the pause.
  const bool busy = guard_ && !guard_->Free(ctx_);
  return readings_of(sampler_.Latest(), busy || (owner_ && owner_->Paused()));
}

std::optional<std::string> MachinePort::Report(const base::Context& session) {
  inspect::Sources sources;
  sources.isolation = [this](const base::Context& ctx) { return BoxIsolation(ctx, Tiers()); };
  auto report = inspect::Collect(session, sources);
  if (Served) report.models = Served();
  report.access = Access();
  if (OpenSessions && report.isolation.empty()) report.isolation = {"sandbox"};
  return inspect::ToJSON(report);
}

}  // namespace tarnwick::agentcmd
