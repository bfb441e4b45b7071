#include "agent/cmd/tarnwick-agent/jobdesk.hpp"

#include <cstdlib>

#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "agent/place/place.hpp"

namespace tarnwick::agentcmd {

JobDesk::JobDesk(jobrun::Runner runner, std::function<std::string()> key,
                 std::function<bool()> paused, std::shared_ptr<cardlock::Guard> guard)
    : runner_(std::move(runner)),
      key_(std::move(key)),
      paused_(std::move(paused)),
      guard_(std::move(guard)) {}

jobrun::Runner JobDesk::with_key() const {
  jobrun::Runner r = runner_;
  r.ServerKey = key_();
  return r;
}

void JobDesk::Run(const base::Context& job, const std::string& id,
                  const std::string& envelope) const {
  const jobrun::Runner r = with_key();
  if (paused_ && paused_()) {
    r.Refuse(id, "this machine is paused by its owner; nothing was run");
    return;
  }
  cardlock::Release release = [] {};
  if (guard_) {
    auto taken = guard_->Hold(job);
    if (!taken) {
      r.Refuse(id, "this machine's accelerator is busy with its owner's own work; nothing was run");
      return;
    }
    release = std::move(*taken);
  }
  r.Run(job, id, envelope);
  release();
}

void JobDesk::Delete(const base::Context& life, const std::string& volume_id,
                     const std::string& envelope) const {
  with_key().VolumeDelete(life, volume_id, envelope);
}

std::shared_ptr<JobDesk> NewJobDesk(const std::string& server, const std::string& device_id,
                                    const std::string& token, std::function<std::string()> key,
                                    std::function<bool()> paused,
                                    std::shared_ptr<cardlock::Guard> guard) {
  jobrun::Runner r;
  r.Server = server;
  r.DeviceID = device_id;
  r.Token = token;
  if (const char* python = std::getenv("TARNWICK_PYTHON"); python && *python) {
    r.Interpreter = python;
  }
  r.Logf = [](std::string_view line) { Logf(line); };
  r.StateDir = place::Home();
  // What jobs of a killed agent left is cleared before any new job comes.
  r.Recover();
  return std::make_shared<JobDesk>(std::move(r), std::move(key), std::move(paused),
                                   std::move(guard));
}

}  // namespace tarnwick::agentcmd
