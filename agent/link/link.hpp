// The agent's link to the service: one WebSocket session at a time on the
// device channel, opened again with a jittered backoff after every loss,
// and the plug points through which the rest of the agent joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::link {

using Clock = std::chrono::steady_clock;

// The session returns this when the service answers the upgrade with 403;
// Run then ends with it. Compare with base::is.
const base::Error& ErrRefused();  // "the server refused this device: its token is no longer valid"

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

// The answer to one inference call: an HTTP-style status and a raw JSON body
// (an empty body is written as null).
struct InferAnswer {
  int Status = 0;
  std::string Body;
};

// A built-in workload: the task's context and raw input, a JSON result.
using Workload =
    std::function<base::Result<nlohmann::json>(const base::Context&, const std::string& input)>;
// Work given an id and a raw envelope (jobs, interactive sessions, volume deletions).
using Order =
    std::function<void(const base::Context&, const std::string& id, const std::string& envelope)>;
// Hands one raw JSON chunk of a streamed answer to the session; fails once the
// call's context has ended.
using Forward = std::function<base::Status(const std::string& chunk)>;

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

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::shared_ptr<const std::function<void()>> listener_;
};

// The link's clocks and limits. The defaults are the service's contract;
// tests shorten them or replace the clock, the wait and the random source.
struct Timing {
  Clock::duration Dial = std::chrono::seconds(20);
  Clock::duration Write = std::chrono::seconds(10);
  Clock::duration JoinWait = std::chrono::seconds(20);
  Clock::duration Heartbeat = std::chrono::seconds(30);
  Clock::duration Readings = std::chrono::seconds(30);
  // How long the service's second (heartbeat_sec) and millisecond (retry_ms)
  // last here.
  Clock::duration ServerSecond = std::chrono::seconds(1);
  Clock::duration ServerMillisecond = std::chrono::milliseconds(1);
  // Run's clock for the length of a session; the steady clock when empty.
  std::function<Clock::time_point()> Now;
  // Run's wait between sessions: true when the whole time passed; a wait
  // that ends with the context when empty.
  std::function<base::async::Task<bool>(base::Context, Clock::duration)> Sleep;
  // Uniform 64-bit values for the backoff's jitter and the wait loop's choice
  // among ready sources; a generator seeded at start when empty.
  std::function<std::uint64_t()> Random;
};

class Session;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Run and only read afterwards. An empty callback turns its
  // feature off. Readings, Inspect, Models, ModelOrder, OnManifestKey,
  // OnConnected and AccessEnd are awaited by the session (off its I/O
  // thread); the workloads, Job and inference run beside it, Access and
  // VolumeDelete beside the link. An exception escaping one is a bug: it
  // takes the crash path.
  std::string Server;  // "http(s)://HOST"
  std::string DeviceID;
  std::string Token;  // only ever in the WebSocket address; "[token]" in errors
  std::function<::tarnwick::link::Readings()> Readings;
  std::function<void(std::string_view message)> Logf;
  std::function<nlohmann::json(const base::Context&)> Inspect;
  std::map<std::string, Workload> Workloads;
  Order Job;
  bool CanRunJobs = false;
  std::function<void(const std::string& key)> OnManifestKey;
  std::function<void(bool joined)> OnConnected;
  Order Access;
  std::function<void(const std::string& session_id)> AccessEnd;
  std::function<InferAnswer(const base::Context&, const std::string& model,
                            const std::string& body)>
      Infer;
  std::function<InferAnswer(const base::Context&, const std::string& model, const std::string& body,
                            const Forward& forward)>
      InferStream;
  std::function<nlohmann::json()> Models;
  std::shared_ptr<Signal> ModelsChanged;
  std::function<base::Status(const std::string& kind, const std::string& order)> ModelOrder;
  Order VolumeDelete;
  Clock::duration MinBackoff{};
  Clock::duration MaxBackoff{};

  // Where the plug points that run on the session task are called: a pool
  // of the link's own when empty. Long work (tasks, jobs, inference, side
  // work) runs on threads of its own.
  boost::asio::thread_pool* Pool = nullptr;
  link::Timing Time;

  // Keeps one session at a time until `ctx` ends (its error) or the service
  // refuses the device (ErrRefused). Call once.
  base::async::Task<base::Status> Run(base::Context ctx);

  // Side work outlives the session that ordered it: it runs under Run's
  // context, at most `limit` of a kind at once. False when the limit was
  // reached and nothing was started.
  enum class Side { Sessions, Deleting };
  bool side(Side counter, int limit, std::function<void(const base::Context&)> work);

 private:
  friend class Session;
  void logf(std::string_view message) const;
  std::uint64_t random();
  boost::asio::thread_pool& pool();

  struct SideCounts;
  base::Context life_ = base::Context::background();
  std::shared_ptr<SideCounts> side_;
  std::unique_ptr<boost::asio::thread_pool> own_pool_;
  std::unique_ptr<std::mt19937_64> rng_;
};

}  // namespace tarnwick::link
