// The one HTTP client of both programs, on libcurl: time limits, no redirects,
// streamed bodies, cancellation through a Context, proxies from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::base::http {

struct Header {
  std::string name{}, value{};
};

struct Response {
  int status = 0;
  std::vector<Header> headers{};  // in arrival order, names as sent
  std::string body{};             // empty when a body handler was given
  // Case-insensitive; the first match.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  // When set, the body is read from here instead of `body`: exactly
  // `body_size` bytes, asked for in pieces of at most `room` bytes. Returning
  // 0 before the end, or nullopt, fails the transfer.
  std::function<std::optional<std::size_t>(char* into, std::size_t room)> read_body{};
  std::uint64_t body_size = 0;
  // Overrides Options::timeout for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Called once when the status line and headers are in, before any body byte.
  std::function<void(const Response&)> on_headers{};
  // When set and true for the status line and headers, the transfer ends
  // there: send succeeds with them and no body, however long the body runs.
  std::function<bool(const Response&)> end_at_headers{};
  // When set, body bytes go here as they arrive instead of into Response::body;
  // returning false stops the transfer (send then fails).
  std::function<bool(std::string_view)> on_body{};
  // When set, called on the sending thread about every `tick_every` while the
  // transfer runs, also while no byte arrives.
  std::function<void()> on_tick{};
  std::chrono::milliseconds tick_every{1000};
};

struct Options {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  bool no_proxy = false;                         // true: ignore proxy environment variables
  std::string user_agent{};                      // empty: no User-Agent header
  // An authority trusted besides those every TLS connection trusts
  // (base/trust); empty: none.
  std::string ca_file{};
  // "HOST:PORT:ADDRESS" entries: those names are dialled at those addresses,
  // with no name lookup.
  std::vector<std::string> resolve{};
  // A transfer that receives no byte for this long fails; 0: no such limit.
  std::chrono::seconds stall_limit{0};
  // Keeps connections open after a request for the next one to the same
  // server (and a few handles ready), instead of one connection per request.
  bool keep_alive = false;
};

// The identity carried by every failure in which no status line arrived: a
// request refused here, refused or unreachable peers, TLS and proxy failures, a
// connection cut before the status line. Callers map it to "network". A context
// that ended or the request limit carries ErrCanceled or ErrDeadlineExceeded
// instead (an Error has one chain of causes, so it carries one identity).
const Error& ErrNoResponse();

class Client {
 public:
  explicit Client(Options options = {});

  // Sends one request and waits for the whole response (or for the headers and
  // a streamed body). Thread-safe and reentrant. Errors read like Go's
  // net/http: `Post "URL": reason`. An exception thrown by a callback is a bug:
  // the transfer is aborted and the exception rethrown from here.
  Result<Response> send(const Context& ctx, const Request& request) const;

  struct Pool;

 private:
  friend struct AsyncAccess;  // SendAsync (base/http_async.hpp)
  Options options_;
  std::shared_ptr<Pool> pool_;  // idle handles with their open connections
};

}  // namespace tarnwick::base::http
