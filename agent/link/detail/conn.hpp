// The WebSocket connection of one session: plain for http servers, TLS with
// peer and host-name verification for https ones. Every call is made on the
// session's strand; one read and one write may be outstanding at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::link {

// What a failed write carries when the connection itself broke under it
// (rather than its time limit or its context): the read side then usually
// knows why, a close from the server included.
const base::Error& ErrConnectionLost();

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole message, text or binary.
  virtual base::async::Task<base::Result<std::string>> read() = 0;
  // One text message, given `limit`; ends early when `ctx` ends.
  virtual base::async::Task<base::Status> write(const base::Context& ctx, std::string text,
                                                std::chrono::steady_clock::duration limit) = 0;
  // The closing handshake with a code and reason, given `limit`.
  virtual base::async::Task<void> close(std::uint16_t code, std::string reason,
                                        std::chrono::steady_clock::duration limit) = 0;
  // Drops the connection without a handshake; pending operations end.
  virtual void drop() = 0;
};

struct DialOptions {
  std::chrono::steady_clock::duration limit;
  std::size_t read_limit;
};

// Dials `url` (ws:// or wss://) on `strand`. The error is ErrRefused when the
// upgrade is answered with 403, else a text naming the address and the cause.
base::async::Task<base::Result<std::shared_ptr<Conn>>> Dial(base::async::Executor strand,
                                                            base::Context ctx, std::string url,
                                                            DialOptions options);

}  // namespace tarnwick::link
