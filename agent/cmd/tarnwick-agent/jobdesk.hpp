// Signed jobs and volume deletions of the connected agent: the owner's pause
// and the owner's own accelerator work come first, then the job runner. The
// Jobs and the Volumes ports both hand their orders to this one desk.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/cardlock/cardlock.hpp"
#include "agent/jobrun/jobrun.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

class JobDesk final {
 public:
  // `runner` without its key: `key` reads the pinned one at each job.
  // `paused` reads the owner's pause; `guard` is none with card sharing off.
  JobDesk(jobrun::Runner runner, std::function<std::string()> key, std::function<bool()> paused,
          std::shared_ptr<cardlock::Guard> guard);

  // Refuses while paused or while the owner's work holds the cards,
  // otherwise runs the job with the cards held.
  void Run(const base::Context& job, const std::string& id, const std::string& envelope) const;
  void Delete(const base::Context& life, const std::string& volume_id,
              const std::string& envelope) const;

 private:
  jobrun::Runner with_key() const;

  const jobrun::Runner runner_;
  const std::function<std::string()> key_;
  const std::function<bool()> paused_;
  const std::shared_ptr<cardlock::Guard> guard_;
};

// The desk of this agent: the runner configured from the identity and the
// environment, after clearing away what jobs of a killed agent left. A job
// the box cannot isolate hands in that reason as its report.
std::shared_ptr<JobDesk> NewJobDesk(const std::string& server, const std::string& device_id,
                                    const std::string& token, std::function<std::string()> key,
                                    std::function<bool()> paused,
                                    std::shared_ptr<cardlock::Guard> guard);

}  // namespace tarnwick::agentcmd
