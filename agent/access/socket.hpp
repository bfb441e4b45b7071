// The relay WebSocket of one session, used from plain threads: one reader
// and one writer at a time (writes from several threads queue behind each
// other), each wait bounded by a context and a time limit. Its own I/O thread
// does the work, so no caller ever touches the stream itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::access {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Whether request header fields may go out on an HTTP request: 0 when they
// may, 431 when together they pass 64 KiB (the most one field can hold), 400
// when a name is not a token or a name or value holds a control byte other
// than tab.
int headerRefusal(const HeaderFields& headers);
// Whether `target` may stand as a request's target: "/" and then visible
// ASCII, no fragment. A space would end it early in the request line.
bool requestTarget(std::string_view target);

class Socket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  // Opens `url` (ws:// or wss://) with "Authorization: Bearer TOKEN", within
  // `limit`; incoming messages longer than `read_limit` fail the read.
  static base::Result<std::unique_ptr<Socket>> Open(const base::Context& ctx,
                                                    const std::string& url,
                                                    const std::string& token,
                                                    std::chrono::milliseconds limit,
                                                    std::size_t read_limit);
  // A WebSocket to a server on the Unix-domain socket `path`: `target` is
  // the path and query, `host` the Host header, `headers` are added to the
  // upgrade as they stand and `protocols` offered; `chosen` gets the
  // subprotocol the server picked ("" for none). Headers that
  // headerRefusal refuses are not sent: the open fails.
  static base::Result<std::unique_ptr<Socket>> OpenUnix(
      const base::Context& ctx, const std::string& path, const std::string& host,
      const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
      const std::vector<std::string>& protocols, std::chrono::milliseconds limit,
      std::size_t read_limit, std::string* chosen);
  virtual ~Socket() = default;

  // The next whole message; ending `ctx` (or `limit`) drops the connection.
  virtual base::Result<Message> Read(const base::Context& ctx,
                                     std::chrono::milliseconds limit = std::chrono::hours(24 *
                                                                                          365)) = 0;
  // One message, at most 30 s; a write cut short drops the connection.
  virtual base::Status Write(const base::Context& ctx, std::string_view data, bool binary) = 0;
  base::Status send(const base::Context& ctx, std::string_view text) {
    return Write(ctx, text, false);
  }
  base::Status sendBytes(const base::Context& ctx, std::string_view bytes) {
    return Write(ctx, bytes, true);
  }
  // {"error": text} with the first 200 bytes; returns `err`.
  base::Error fail(const base::Context& ctx, const base::Error& err);
  // The closing handshake, at most a few seconds, then the connection is dropped.
  virtual void Close(std::uint16_t code, const std::string& reason) = 0;
  virtual void Drop() = 0;

  // A terminal's controlling side joined to the socket both ways, on the
  // socket's own I/O thread: a keystroke and its echo never wait for another
  // thread to be scheduled.
  struct Terminal {
    int fd = -1;  // non-blocking; read and written, never closed here
    // Readable once the process on the terminal has ended: what is left in
    // `fd` is read, and then the output has ended even if others hold it.
    int exited = -1;
    // Output is read on while a message is out; what came meanwhile goes
    // out together, at most this many bytes per message.
    std::size_t message = 32768;
    // Text messages in, on the I/O thread.
    std::function<void(std::string_view)> text;
  };
  enum class Ended {
    Output,  // the terminal's output has ended and all of it went out
    Input,   // the relay's messages ended, or the terminal took no more input
    Broken,  // output could not be sent; the rest of it is not read
  };
  // From here on output goes out as binary messages and binary messages in
  // are written to the terminal unchanged, until Unjoin; `ended` is called
  // on the I/O thread once for each side that ends. Nothing else reads the
  // socket meanwhile, and nothing else writes to it before the output has
  // ended or the terminal is left.
  virtual base::Status Join(Terminal terminal, std::function<void(Ended)> ended) = 0;
  // Leaves the terminal alone: returns once neither side touches it and no
  // output message is being written. No `ended` is called after it.
  virtual void Unjoin() = 0;
};

}  // namespace tarnwick::access
