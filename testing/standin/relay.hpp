// The relay: the WebSocket a device opens at "/device/relay" (with its bearer
// token) for each terminal or notebook session, announcing {"session": ID}
// and answered {"ok": true} unless a test set another answer; and the
// customer's side of it, which tests play: type keys, resize, read the
// output, leave; for notebooks, HTTP requests and WebSocket streams as
// frames ({"t": "http" | "ws_open" | "ws_msg" | "ws_close", "id": N, ...}),
// whose answers are kept per id apart from the other messages. Also the
// readiness reports of SSH sessions:
//   POST /api/v1/device/access/ID/ready   (bearer) {"ssh": {...}} or {"error"}
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

struct UpgradeHandler;
class State;

class Relay {
 public:
  explicit Relay(const State& state);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  UpgradeHandler handler();
  void add_routes(Router& router);

  // The text answering the next announcement of `session`.
  void answer(const std::string& session, std::string text);
  // The statuses the next readiness reports of `session` get (then 200).
  void report_statuses(const std::string& session, std::vector<int> statuses);

  struct Message {
    std::string data;
    bool binary = false;
    // When the relay read it off the agent's WebSocket.
    std::chrono::steady_clock::time_point at{};
  };
  // Waits for a relay of `session` to be announced; true once it has been.
  bool wait_open(const std::string& session, std::chrono::milliseconds timeout);
  // Which device announced it ("" before).
  std::string device(const std::string& session);
  // The customer's side: sends one message to the agent.
  base::Status send(const std::string& session, std::string data, bool binary);
  // When the relay last began writing one of the customer's messages to the
  // agent of `session` (the clock's epoch before any).
  std::chrono::steady_clock::time_point written(const std::string& session);
  // The next message from the agent, or nullopt when none came in time or
  // the relay has ended and every message was taken.
  std::optional<Message> next(const std::string& session, std::chrono::milliseconds timeout);
  // Reads messages until the binary output, joined, holds `text`; what was
  // read on the way (text messages as they stand, in order) is in `seen`.
  bool read_until(const std::string& session, const std::string& text,
                  std::chrono::milliseconds timeout, std::string* seen = nullptr);
  // Waits until the agent's side has ended the relay; true with
  // `clean` telling whether it closed with a closing handshake.
  bool wait_closed(const std::string& session, std::chrono::milliseconds timeout,
                   bool* clean = nullptr);
  // The customer leaves: a closing handshake with 1000.
  void leave(const std::string& session);

  // ---- notebook frames ----
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Answer {
    int status = 0;
    Headers headers;
    std::string body;  // decoded
    // Case-insensitive; "" when absent.
    std::string header(const std::string& name) const;
  };
  // One HTTP request through the relay; nullopt when no answer came in time.
  std::optional<Answer> http(const std::string& session, const std::string& method,
                             const std::string& path, const Headers& headers,
                             const std::string& body, std::chrono::milliseconds timeout);
  // Opens a WebSocket stream; its id once the agent answered "ws_opened"
  // (with the subprotocol in `protocol`), nullopt on "ws_close" or no answer.
  std::optional<std::int64_t> ws_open(const std::string& session, const std::string& path,
                                      const Headers& headers,
                                      const std::vector<std::string>& protocols,
                                      std::chrono::milliseconds timeout,
                                      std::string* protocol = nullptr);
  base::Status ws_send(const std::string& session, std::int64_t id, const std::string& data,
                       bool binary);
  // The next message of a stream; nullopt when none came in time or the
  // agent closed it (then `closed` is set).
  std::optional<Message> ws_next(const std::string& session, std::int64_t id,
                                 std::chrono::milliseconds timeout, bool* closed = nullptr);
  base::Status ws_close(const std::string& session, std::int64_t id);
  // The next frame the agent sent for `id`, as its JSON text.
  std::optional<std::string> frame(const std::string& session, std::int64_t id,
                                   std::chrono::milliseconds timeout);
  // A fresh id for a frame a test writes itself.
  std::int64_t frame_id();

  struct Report {
    std::string body;
    bool authorized = false;
  };
  std::vector<Report> reports(const std::string& session);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
