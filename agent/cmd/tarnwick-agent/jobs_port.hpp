// The link's Jobs port: the built-in workloads, and signed jobs handed to the
// job desk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/cardlock/cardlock.hpp"
#include "agent/cmd/tarnwick-agent/jobdesk.hpp"
#include "agent/link/ports.hpp"
#include "agent/work/work.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

// The built-in workloads; with the cards shared, one that uses them takes
// them first. Signed jobs go to the job desk.
class JobsPort final : public link::Jobs {
 public:
  JobsPort(std::map<std::string, work::Workload> builtin, std::shared_ptr<cardlock::Guard> guard,
           std::shared_ptr<JobDesk> desk, std::function<bool()> can_run)
      : builtin_(std::move(builtin)),
        guard_(std::move(guard)),
        desk_(std::move(desk)),
        can_run_(std::move(can_run)) {}

  std::vector<std::string> Workloads() override {
    std::vector<std::string> names;
    for (const auto& [name, fn] : builtin_) {
      if (fn) names.push_back(name);
    }
    return names;
  }
  base::Result<nlohmann::json> RunWorkload(const base::Context& task, const std::string& workload,
                                           const std::string& input) override;
  // Every job is taken: one the box cannot isolate hands in why.
  bool TakesJobs() override { return true; }
  bool CanRunJobs() override { return can_run_(); }
  void RunJob(const base::Context& job, const std::string& id,
              const std::string& envelope) override {
    desk_->Run(job, id, envelope);
  }

 private:
  const std::map<std::string, work::Workload> builtin_;
  const std::shared_ptr<cardlock::Guard> guard_;
  const std::shared_ptr<JobDesk> desk_;
  const std::function<bool()> can_run_;
};

}  // namespace tarnwick::agentcmd
