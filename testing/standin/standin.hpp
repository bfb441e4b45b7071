// The stand-in of the online service: an HTTP server on 127.0.0.1 with simple
// in-memory state and the device WebSocket (Phoenix channels v2 at
// "/device/websocket"), run in-process by tests and as the program
// tarnwick-standin by scripts/try. Test-only hooks live under "/standin/".
//
// The device WebSocket's hooks over HTTP (JSON bodies; 404 for an unknown
// device, 409 when it has no open connection, 422 for a wrong body):
//   POST /standin/devices/ID/push   {"event", "payload" (any JSON, {}), "topic" ("")}
//   POST /standin/devices/ID/send   {"text", "binary" (false)}
//   POST /standin/devices/ID/drop
//   POST /standin/devices/ID/close  {"code" (1000), "reason" ("")}
//   GET  /standin/devices/ID/channel -> {"joined", "connections", "joins", "frames":
//        [{"index", "connection", "text", "binary", "problem", "join_ref", "ref",
//          "topic", "event", "payload"}]}
//   POST /standin/replies  {"event", "topic", "device_id", "payload", "delay_ms",
//                           "never", "times"} (as ReplyScript); DELETE clears them
//   POST /standin/wait     {"device_id", "until": "joined" | "left" | "connections" |
//        "joins" | "frames" | "event", "count" (1), "event", "from" (0), "topic",
//        "timeout_ms" (10000)} -> 200 with the counts (or the frame found for
//        "event"), 408 when the time ran out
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

// A certificate and key for serving TLS, as PEM texts.
struct TlsOptions {
  std::string certificate_pem;  // the server's certificate, then any intermediates
  std::string key_pem;
  // Reads both from PEM files.
  static base::Result<TlsOptions> from_files(const std::string& certificate_file,
                                             const std::string& key_file);
};

struct Options {
  // The time source of limits and windows; tests replace it to step time.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Serve every route (the WebSocket too) over TLS; base_url() is then https.
  std::optional<TlsOptions> tls{};
  // The readings interval that an accepted join asks for ("heartbeat_sec").
  std::int64_t heartbeat_sec = 30;
};

// One enrolled device. The token is here for tests; no hook ever shows it.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string hardware_id;
  std::string token;
  bool connected = false;  // a WebSocket of the device is joined to its topic
};

// One message the stand-in got on a device's WebSocket.
struct ChannelFrame {
  std::size_t index = 0;         // its place in the device's log, from 0
  std::uint64_t connection = 0;  // the device's WebSocket connection it came on, from 1
  std::string text;              // the message as received
  bool binary = false;
  // Why the message is not a frame ([join_ref, ref, topic, event, payload]
  // in JSON); empty for a frame. A message that is not one is ignored.
  std::string problem;
  // The frame's elements; a null reference is nullopt.
  std::optional<std::string> join_ref;
  std::optional<std::string> ref;
  std::string topic;
  std::string event;
  std::string payload;  // the fifth element as compact JSON
  std::chrono::steady_clock::time_point received_at{};  // when it was read off the connection
};

// A frame push() sent, and when the stand-in began to write it: what the
// device's answer is timed from, without the stand-in's own way to its socket.
struct PushedFrame {
  std::string event;
  std::chrono::steady_clock::time_point written_at{};
};

// What the stand-in knows of a device's WebSocket connections.
struct ChannelState {
  bool joined = false;               // a connection is joined to the device topic now
  std::uint64_t connections = 0;     // WebSocket connections accepted so far
  std::uint64_t joins = 0;           // joins accepted so far
  std::vector<ChannelFrame> frames;  // every message received, in order
  std::vector<PushedFrame> pushed;   // every frame pushed, as it was written
};

// Replaces or holds back the stand-in's "phx_reply" to frames of one event.
struct ReplyScript {
  std::string event;  // the event answered: "phx_join", "heartbeat", "reconcile", ...
  // The topic of the frames it answers; "" is the device's own topic
  // "device:ID", "phoenix" the transport heartbeat.
  std::string topic{};
  std::string device_id{};  // "" = every device
  // The reply's whole payload as JSON text, sent as is, for example
  // {"status":"error","response":{"reason":"rate_limited","retry_ms":500}};
  // nullopt keeps the usual reply. A join counts as accepted when the payload
  // has "status" "ok".
  std::optional<std::string> payload{};
  std::uint32_t delay_ms = 0;  // the reply goes out this much later
  bool never = false;          // the reply is not sent at all
  std::uint32_t times = 0;     // frames it answers; 0 = until cleared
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

class Accounts;
class Identities;
class Wallets;
class Quorls;
class Storage;
class Relay;
class Publics;
class Hosting;

class Standin {
 public:
  explicit Standin(Options options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Listens on 127.0.0.1:port (0 = any free port) and serves on its own threads.
  base::Status start(std::uint16_t port = 0);
  // Stops serving; open connections are cut and waits end. Also done by the
  // destructor.
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", or https with TLS

  // A fresh one-time enrolment code, "TW-XXXX-XXXX-XXXX".
  std::string issue_code();
  bool code_used(std::string_view code) const;
  std::vector<Device> devices() const;
  // The in-memory accounts behind sign-up, sign-in and sessions.
  Accounts& accounts();
  // The accounts' wallets and identity checks (wallet.hpp, identity.hpp).
  Wallets& wallets();
  Identities& identities();
  // The accounts' quorls and devices.
  Quorls& quorls();
  // The storage host that data and upload links point at (storage.hpp).
  Storage& storage();
  // The sessions' relay and the customer's side of it (relay.hpp).
  standin::Relay& relay();
  // Public quorls, chat and the free chat (public.hpp); models and hardware
  // (hosting.hpp).
  Publics& publics();
  Hosting& hosting();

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

  // The device WebSocket. Calls that act on a connection take the device's
  // newest open one and fail when it has none. What they send is queued in
  // order behind what is already on its way.

  // Sends [join_ref, null, topic, event, payload] with the connection's join
  // reference (null before a join). `payload` is JSON text; `topic` "" is the
  // device topic. Pushed "task" events count as held by the device until it
  // answers them, and the last pushed "job" is what a reconcile reply names;
  // a pushed "approval" becomes what later joins report.
  base::Status push(std::string_view device_id, std::string_view event, std::string_view payload,
                    std::string_view topic = {});
  // Sends one message exactly as given, frame or not.
  base::Status send_raw(std::string_view device_id, std::string text, bool binary = false);
  // Cuts the TCP connection without a closing handshake.
  base::Status drop(std::string_view device_id);
  // Closes the WebSocket with this status code (1000-1003, 1007-1014,
  // 3000-4999) and reason (at most 123 bytes).
  base::Status close(std::string_view device_id, std::uint16_t code, std::string_view reason);

  // The latest script for an event wins; `times` counts down per reply.
  base::Status script_reply(ReplyScript script);
  void clear_reply_scripts();

  ChannelState channel(std::string_view device_id) const;
  // Waits until `until` holds for the device's channel; false when `timeout`
  // passed first or the stand-in stopped. `until` runs under the stand-in's
  // lock: it must only look.
  bool wait_channel(std::string_view device_id,
                    const std::function<bool(const ChannelState&)>& until,
                    std::chrono::milliseconds timeout) const;
  bool wait_joined(std::string_view device_id, std::chrono::milliseconds timeout) const;
  // Until no connection of the device is joined.
  bool wait_left(std::string_view device_id, std::chrono::milliseconds timeout) const;
  bool wait_connections(std::string_view device_id, std::uint64_t count,
                        std::chrono::milliseconds timeout) const;
  // Until the log holds at least `count` messages.
  bool wait_frames(std::string_view device_id, std::size_t count,
                   std::chrono::milliseconds timeout) const;
  // The first frame with this event at index `from` or later (on `topic`
  // when it is not empty).
  std::optional<ChannelFrame> wait_event(std::string_view device_id, std::string_view event,
                                         std::chrono::milliseconds timeout, std::size_t from = 0,
                                         std::string_view topic = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
