// The agent's link to the service: one WebSocket session at a time on the
// device channel, opened again with a jittered backoff after every loss,
// given the device's identity and the ports through which the rest of the
// agent joins it (ports.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent/link/ports.hpp"
#include "base/async_fwd.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::link {

using Clock = std::chrono::steady_clock;

// The session returns this when the service answers the upgrade with 403;
// Run then ends with it. Compare with base::is.
const base::Error& ErrRefused();  // "the server refused this device: its token is no longer valid"

// The link's clocks and limits. The defaults are the service's contract;
// tests shorten them or replace the clock, the wait and the random source.
struct Timing {
  // The wait between sessions: a jittered half of a backoff that doubles from
  // MinBackoff up to MaxBackoff.
  Clock::duration MinBackoff = std::chrono::seconds(1);
  Clock::duration MaxBackoff = std::chrono::seconds(60);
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

// Who this device is to the service.
struct Identity {
  std::string Server{};  // "http(s)://HOST"
  std::string DeviceID{};
  std::string Token{};  // only ever in the WebSocket address; "[token]" in errors
};

class Session;

class Client {
 public:
  // `pool` is where the awaited calls of the ports run: a pool of the link's
  // own when null. Long work (tasks, jobs, side work) runs on threads of its
  // own; model calls wait on the I/O threads.
  Client(Identity identity, Ports ports, Timing timing = {}, base::async::Pool* pool = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keeps one session at a time until `ctx` ends (its error) or the service
  // refuses the device (ErrRefused). Before it returns, it stops the work it
  // started and waits for it. Call once.
  base::async::Task<base::Status> Run(base::Context ctx);

  // Side work outlives the session that ordered it: it runs until Run ends,
  // at most `limit` of a kind at once. False when the limit was reached and
  // nothing was started.
  enum class Side { Sessions, Deleting };
  bool StartSide(Side counter, int limit, std::function<void(const base::Context&)> work);

 private:
  friend class Session;
  void logf(std::string_view message) const;
  std::uint64_t random();
  base::async::Pool& pool();
  base::async::Task<base::Status> sessions(base::Context ctx);
  // Starts work that must end before Run returns; false when Run is ending.
  bool start(std::string where, std::function<void(const base::Context&)> fn);

  struct SideCounts;
  const Identity identity_;
  const Ports ports_;
  const Timing time_;
  base::async::Pool* const given_pool_;
  std::shared_ptr<SideCounts> side_;
  std::unique_ptr<base::async::TaskGroup> group_;
  std::unique_ptr<base::async::Pool> own_pool_;
  std::unique_ptr<std::mt19937_64> rng_;
};

}  // namespace tarnwick::link
