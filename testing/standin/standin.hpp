// The stand-in of the online service: an HTTP server on 127.0.0.1 with simple
// in-memory state, run in-process by tests and as the program tarnwick-standin
// by scripts/try. Test-only hooks live under "/standin/".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::testing::standin {

using Clock = std::chrono::steady_clock;

struct Options {
  // The time source of limits and windows; tests replace it to step time.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// One enrolled device. The token is here for tests; no hook ever shows it.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string hardware_id;
  std::string token;
  bool connected = false;
};

// One request as the stand-in saw it. Requests to "/standin/" are not logged,
// so a test can ask through the hooks whether anything else came in.
struct LoggedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", without it
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

// A canned answer that replaces a route's handler.
struct Scripted {
  int status = 200;
  std::string body{};  // sent as is, as application/json
  std::uint32_t delay_ms = 0;
  bool drop = false;  // close the connection without a reply
  // Announce the whole body's length but send only this many bytes, then close.
  std::optional<std::size_t> cut_after{};
  std::uint32_t times = 0;  // requests it answers; 0 = until cleared
};

class Standin {
 public:
  explicit Standin(Options options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Listens on 127.0.0.1:port (0 = any free port) and serves on its own threads.
  base::Status start(std::uint16_t port = 0);
  // Stops serving; open connections are cut. Also done by the destructor.
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // A fresh one-time enrolment code, "TW-XXXX-XXXX-XXXX".
  std::string issue_code();
  bool code_used(std::string_view code) const;
  std::vector<Device> devices() const;

  // The service's Ed25519 public key in hex, fixed for this stand-in's life.
  std::string manifest_key() const;
  // A detached Ed25519 signature of `message` with the matching secret key.
  std::string sign(std::string_view message) const;

  std::vector<LoggedRequest> requests() const;
  void clear_requests();

  // Answers `method path` with `reply` instead of its handler (also for paths
  // nobody serves). The latest script for a route wins. Paths under
  // "/standin/" cannot be scripted.
  void script(std::string method, std::string path, Scripted reply);
  void clear_scripts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
