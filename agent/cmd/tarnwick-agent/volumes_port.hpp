// The link's Volumes port: volume deletions handed to the job desk, which runs
// them with the job runner's key as it runs jobs.
#pragma once

#include <memory>
#include <string>

#include "agent/cmd/tarnwick-agent/jobdesk.hpp"
#include "agent/link/ports.hpp"
#include "base/context.hpp"

namespace tarnwick::agentcmd {

class VolumesPort final : public link::Volumes {
 public:
  explicit VolumesPort(std::shared_ptr<JobDesk> desk) : desk_(std::move(desk)) {}

  void Delete(const base::Context& life, const std::string& volume_id,
              const std::string& envelope) override {
    desk_->Delete(life, volume_id, envelope);
  }

 private:
  const std::shared_ptr<JobDesk> desk_;
};

}  // namespace tarnwick::agentcmd
