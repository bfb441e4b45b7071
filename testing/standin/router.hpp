// Routes of the stand-in service: method and path to a handler. Kept free of
// Asio and Beast so that the files holding handlers stay cheap to compile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without case), or "".
std::string find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;
  std::string path;   // the target up to "?"
  std::string query;  // after "?", without it
  Headers headers;
  std::string body;
  std::string peer;  // the client's IP address, for per-address limits
  std::string rest;  // for prefix routes: the path after the prefix

  std::string header(std::string_view name) const { return find_header(headers, name); }
};

// A body sent piece by piece (chunked), for event streams.
struct Streamed {
  struct Piece {
    std::string bytes;
    std::uint32_t delay_ms = 0;  // waited before this piece goes out
  };
  enum class End {
    whole,  // the closing chunk, then the connection is closed
    cut,    // the connection is closed without the closing chunk
    stall,  // nothing more is sent; the connection stays open until the client goes
  };
  std::string content_type = "text/event-stream";
  std::vector<Piece> pieces;
  End end = End::whole;
};

struct Response {
  int status = 200;
  std::string body;  // always sent as application/json
  // When set, sent in place of `body`.
  std::shared_ptr<const Streamed> stream{};
};

// A JSON reply; invalid UTF-8 in texts is replaced rather than thrown on.
Response reply(int status, const nlohmann::json& body);
// {"error": code, "detail": detail}, the service's error shape.
Response reply_error(int status, std::string_view code, std::string_view detail);
// {"error":"not_found"}, the answer for a route nobody serves.
Response reply_not_found();

using Handler = std::function<Response(const Request&)>;

struct Route {
  Handler handler;
  // The handler may block for a while (a test hook that waits for something),
  // so it runs off the server's I/O threads.
  bool waits = false;
};

class Router {
 public:
  // An exact route: the method and the whole path.
  void add(std::string method, std::string path, Handler handler);
  // An exact route whose handler may block (see Route::waits).
  void add_waiting(std::string method, std::string path, Handler handler);
  // A route for paths with ids: every path that starts with `prefix`;
  // the handler finds the remainder in Request::rest. Exact routes win,
  // then the longest prefix.
  void add_prefix(std::string method, std::string prefix, Handler handler);
  // A route for paths with ids inside: each "*" segment of `pattern` matches
  // one whole non-empty segment; the handler finds those segments in
  // Request::rest, joined by "/". Tried after exact routes, before prefixes.
  void add_pattern(std::string method, std::string pattern, Handler handler);
  // A pattern route whose handler may block (see Route::waits).
  void add_pattern_waiting(std::string method, std::string pattern, Handler handler);

  // The route for a request, with `rest` filled for prefix routes; nullptr
  // when no route matches.
  const Route* find(std::string_view method, std::string_view path, std::string* rest) const;

  // Bodies of up to `limit` bytes for paths under `prefix`; others keep the
  // server's own limit.
  void allow_bodies(std::string prefix, std::size_t limit);
  std::size_t body_limit(std::string_view path, std::size_t usual) const;
  // The largest of them and `usual`.
  std::size_t largest_body(std::size_t usual) const;

 private:
  std::vector<std::pair<std::string, std::size_t>> body_limits_;
  std::map<std::pair<std::string, std::string>, Route, std::less<>> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> patterns_;
};

}  // namespace tarnwick::testing::standin
