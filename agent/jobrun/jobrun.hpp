// Customer jobs around their boxed run: the signed job checked, its code files
// fetched from the service, the run boxed with a capped log, its outputs
// collected and the report handed in to the device API. A refusal hands in a
// report that carries only its reason. Signed volume deletions are carried out
// and confirmed. The device token never reaches a report or a log line.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::jobrun {

struct Runner {
  std::string Server;     // the service's base address; a trailing "/" is ignored
  std::string DeviceID;   // this device's id
  std::string Token;      // the device token, a bearer token on every call
  std::string ServerKey;  // the service's signing key, 64 hexadecimal digits
  std::string Interpreter = "python3";
  // Empty: every call uses a fresh client with a time limit of 300 s.
  std::shared_ptr<const base::http::Client> HTTP{};
  // The agent's log; empty means no log lines.
  std::function<void(std::string_view line)> Logf{};
  // The memory-only folder data files are fetched into (a tmpfs).
  std::string MemoryDir = "/dev/shm";
  // The agent's own folder, where a running job's holdings are noted; empty:
  // none are, and Recover finds nothing.
  std::string StateDir{};
  // Between checkpoint sweeps; 15 s when zero or less.
  std::chrono::milliseconds CheckpointEvery{0};
  // A cancelled job's time to end before what is left of its box is killed;
  // as long as systemd gives a unit to stop.
  std::chrono::milliseconds StopGrace = std::chrono::seconds(90);
  // The waits after the first and the second failed hand-in.
  std::array<std::chrono::milliseconds, 2> Retry{std::chrono::seconds(2), std::chrono::seconds(4)};

  // Runs one job under `job` (its context) and hands its report in, under a
  // limit of its own so that a report still goes out after the job's context
  // ended.
  void Run(const base::Context& job, const std::string& id, const std::string& envelope) const;
  // Hands in a report that carries only `reason` as its error.
  void Refuse(const std::string& id, const std::string& reason) const;
  // Carries out a signed order to delete a volume and confirms it; every
  // outcome is logged. The deletion has no limit beyond its unmount's.
  void VolumeDelete(const base::Context& life, const std::string& volume_id,
                    const std::string& envelope) const;
  // At start-up: clears away what jobs of an agent that was killed left (their
  // units, mounts and folders).
  void Recover() const;
};

// The checkpoints of one job: files named "ckpt-N.EXT" at the top of its work
// folder, handed in while it runs (each version once) and by one last sweep.
// Each is read through one descriptor opened without following links, and
// what goes out is checked against the digest announced for it.
class Checkpoints {
 public:
  static constexpr std::uint64_t kInline = 3145728;  // larger ones go through an upload link

  Checkpoints(const Runner& runner, std::string job_id);
  ~Checkpoints();
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // Starts sweeping `folder` every CheckpointEvery; the function returned
  // stops the sweeps and runs the final one.
  std::function<void()> watch(const std::string& folder);
  // The names handed in so far.
  std::set<std::string> handedIn() const;
  // One sweep; `final` takes files however recently they changed.
  void sweep(const std::string& folder, bool final);

 private:
  base::Status handIn(int dir, const std::string& name, bool final);

  const Runner& runner_;
  const std::string job_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> sent_;  // name to the digest handed in
  struct Sweeper;
  std::unique_ptr<Sweeper> sweeper_;
};

// Whether `name` is a checkpoint's: "ckpt-", 1 to 12 digits, ".", 1 to 16
// ASCII letters or digits.
bool checkpointName(std::string_view name);

// A job's log: standard output and standard error together, up to a limit.
class Capped {
 public:
  static constexpr std::size_t kLimit = 204800;
  explicit Capped(std::size_t limit = kLimit) : limit_(limit) {}
  // Keeps what fits; never fails.
  void Write(std::string_view bytes);
  // The bytes held, runs of invalid UTF-8 as "?", and a closing line when
  // some were left out.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::string held_;
  bool dropped_ = false;
};

// The output files of a work folder (top level, regular files with plain
// names, never through a link), as [{"name", "content" in base64}]: at most
// 20 files and 4 MiB, `excluded` names left out.
nlohmann::json collect(const std::string& folder, const std::set<std::string>& excluded);

}  // namespace tarnwick::jobrun
