// The loopback endpoint through which the desktop app on this computer reads
// the agent's status and pauses or resumes it. It listens on 127.0.0.1 with a
// fresh key per run, announced in "control.json" in the agent's folder; the
// owner's pause is kept as the empty marker "paused" beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async_fwd.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"
#include "tarnwick_version.hpp"

namespace tarnwick::control {

inline constexpr const char* Version = kAgentVersion;

// The answer of every successful call.
struct Status {
  std::string version{};
  std::string device_id{};
  std::string name{};
  std::string server{};
  bool connected = false;
  bool paused = false;
  bool can_run_jobs = false;
  // The model host's report as JSON text, passed on unchanged; text that is
  // not JSON is written as null.
  std::string models = "null";
};

// The JSON of a status, compact, keys in their fixed order.
std::string ToJSON(const Status& status);

class Server {
 public:
  // The folder of "control.json" and "paused": the agent's configuration home.
  std::string Dir{};
  // Fills every field of the answer but "paused"; unset: empty texts, false
  // and null. Called on the endpoint's I/O threads, without its lock, once
  // after each Changed() (and each change of the pause), not once per call:
  // it must not wait for anything slow.
  std::function<control::Status()> Status{};
  // Called with the new pause value after each change, in the order of the
  // changes, after the lock is released, on a thread of the endpoint's own:
  // the call is answered at once, however long the change takes to carry out.
  std::function<void(bool paused)> OnPause{};
  std::function<void(std::string_view line)> Logf{};
  // How long a client may take to send a request's headers; 5 s when zero.
  std::chrono::milliseconds HeaderLimit{0};

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the persisted pause: paused exactly when something named "paused"
  // exists in Dir.
  void Open();
  bool Paused() const;
  // Tells the endpoint that what Status gives has changed: the next call
  // writes the answer afresh. Safe from any thread.
  void Changed();
  // Changed() as a function that may outlive the endpoint, for callers on
  // other threads whose end is not ordered with its own.
  std::function<void()> Notifier() const;
  // Waits until every OnPause call of the changes so far has returned.
  void Settle();

  // Serves until `ctx` ends; a clean end gives success, a failure to set up
  // (folder, listener, control.json) its error, with no control.json left.
  // Once serving, control.json is removed whenever Run returns.
  base::async::Task<base::Status> Run(base::Context ctx);

 private:
  struct Serving;
  // Changes the flag and the marker; a repeat changes and calls nothing.
  base::Status set(bool paused);
  // The answer's body, and the whole 200 answer on a kept-alive HTTP/1.1
  // connection (status line, headers, body), written afresh only after a
  // change.
  struct Answer {
    std::string body;
    std::string whole;
  };
  std::shared_ptr<const Answer> status_answer();
  std::string status_body() { return status_answer()->body; }
  base::async::Task<base::Status> serve(base::Context ctx, std::shared_ptr<Serving> serving);
  void log(std::string_view line) const;

  mutable std::mutex mu_;  // the flag and the marker file
  bool paused_ = false;

  // The body last written and the count of changes it shows.
  const std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::mutex body_mu_;
  std::shared_ptr<const Answer> answer_{};
  std::uint64_t body_changes_ = 0;

  // Callbacks go out in the order of the changes: each is queued under mu_
  // to a pool of one thread.
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::uint64_t calls_queued_ = 0;  // under mu_ and calls_mu_
  std::uint64_t calls_done_ = 0;
  // Last, so that it ends (and waits for a running call) first.
  base::async::Pool calls_{1};
};

}  // namespace tarnwick::control
