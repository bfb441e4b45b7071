// What the link needs of the rest of the agent, one small interface per
// feature. The agent's start-up wiring implements them over its packages; a
// port left out turns its feature off, and the link answers the service as a
// machine without it.
//
// Calls marked "awaited" are made by the session off its I/O thread and hold
// it up until they return; model calls run on the I/O threads beside it; the
// others run on threads of their own beside it.
// An exception escaping any of them is a bug: it takes the crash path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/models/answer.hpp"
#include "base/async_fwd.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::link {

// One accelerator card in a readings message; each value is null when absent.
struct GPUReading {
  std::optional<double> UtilPct{};
  std::optional<double> MemoryUsedMB{};
  std::optional<double> MemoryTotalMB{};
  std::optional<double> TemperatureC{};
  std::optional<double> PowerW{};
};

// The live state for one readings message.
struct Readings {
  std::string State{};
  std::optional<std::int64_t> SharePct{};
  std::optional<std::vector<GPUReading>> GPUs{};  // present even when empty, or absent
  std::optional<double> PowerW{};
  std::optional<double> NetRxKbps{};
  std::optional<double> NetTxKbps{};
};

// A change signal that one side raises and the link takes: raises that come
// while one is pending merge into it. Safe from any thread.
class Signal {
 public:
  void Notify();
  // For the link: lowers the signal; true when it was raised.
  bool Take();
  bool Raised() const;
  // For the link: called after every Notify until replaced (empty to stop).
  void Listen(std::function<void()> listener);
  // For everyone else who shows what changed (the control endpoint): called
  // after every Notify too, beside the link's listener.
  void Watch(std::function<void()> watcher);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::shared_ptr<const std::function<void()>> listener_;
  std::shared_ptr<const std::function<void()>> watcher_;
};

// This machine as the session reports it. Without it the readings say "idle"
// and no hardware report goes out.
class Machine {
 public:
  virtual ~Machine() = default;
  // Awaited: the state for the next readings message.
  virtual link::Readings Readings() = 0;
  // Awaited after every join: the hardware report as JSON text, sent as it
  // stands so that its key order reaches the service; nullopt sends none.
  virtual std::optional<std::string> Report(const base::Context& session) = 0;
  // Awaited: the service's signing key, named in a join.
  virtual void ManifestKey(const std::string& key) = 0;
  // Awaited: the device channel was joined (true) or that session ended.
  virtual void Connected(bool joined) = 0;
};

// The service's tasks and signed jobs, one at a time.
class Jobs {
 public:
  virtual ~Jobs() = default;
  // The built-in workloads this machine runs, in the order they are reported.
  virtual std::vector<std::string> Workloads() = 0;
  // Runs one of those beside the session: the task's raw input, a JSON result.
  virtual base::Result<nlohmann::json> RunWorkload(const base::Context& task,
                                                   const std::string& workload,
                                                   const std::string& input) = 0;
  // Whether signed jobs are taken: each one that arrives runs (and hands in
  // its own report, a refusal too).
  virtual bool TakesJobs() = 0;
  // Awaited: whether this machine can run them (the readings say so when
  // jobs are taken too); it may take a while to find out.
  virtual bool CanRunJobs() = 0;
  // Runs a job beside the session until it ends or `job` does.
  virtual void RunJob(const base::Context& job, const std::string& id,
                      const std::string& envelope) = 0;
};

// Interactive sessions; they run beside the link and outlive the session that
// ordered them.
class Access {
 public:
  virtual ~Access() = default;
  virtual void Open(const base::Context& life, const std::string& session_id,
                    const std::string& envelope) = 0;
  // Awaited: the service ended a session.
  virtual void End(const std::string& session_id) = 0;
};

// Deleting a job's volume, beside the link like a session.
class Volumes {
 public:
  virtual ~Volumes() = default;
  virtual void Delete(const base::Context& life, const std::string& volume_id,
                      const std::string& envelope) = 0;
};

// The models this machine serves. Without it a model order is answered
// "no_runtime" and no models report goes out.
class Models {
 public:
  virtual ~Models() = default;
  // Awaited: the models report as JSON text, sent as it stands; nullopt sends none.
  virtual std::optional<std::string> Report() = 0;
  // Awaited: an "install" or "remove" order, raw; the error is the answer's reason.
  virtual base::Status Order(const std::string& kind, const std::string& order) = 0;
  // Raised whenever the report changed; the link sends it again.
  virtual Signal& Changed() = 0;
};

// Model calls, up to four at once. A call runs on the session's I/O thread and
// must never block it: it waits for its model server without holding a thread.
class Inference {
 public:
  virtual ~Inference() = default;
  // Whether calls that ask for a stream get one; else they get one answer.
  virtual bool Streams() = 0;
  // Streamed through `forward` when it is set, else one answer.
  virtual base::async::Task<models::Answer> Call(base::Context call, std::string model,
                                                 std::string body, models::Emit forward) = 0;
};

// The ports a link uses; each left empty turns its feature off. They must
// outlive Run, which joins everything it started before it returns.
struct Ports {
  std::shared_ptr<link::Machine> Machine{};
  std::shared_ptr<link::Jobs> Jobs{};
  std::shared_ptr<link::Access> Access{};
  std::shared_ptr<link::Volumes> Volumes{};
  std::shared_ptr<link::Models> Models{};
  std::shared_ptr<link::Inference> Inference{};
  // The link's log lines; none when empty.
  std::function<void(std::string_view message)> Logf{};
};

}  // namespace tarnwick::link
