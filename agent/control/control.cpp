#include "agent/control/control.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tarnwick::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using base::async::Task;

namespace {

using namespace std::chrono_literals;

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);
constexpr auto kDefaultHeaderLimit = 5s;
constexpr auto kShutdownGrace = 2s;
constexpr auto kLinger = 500ms;
constexpr std::uint32_t kHeaderBytes = 16 * 1024;
// The desktop app opens one or two at a time; the rest wait in the backlog.
constexpr int kMaxConnections = 32;

constexpr std::string_view kForbidden = "this is for the desktop app on this computer";
constexpr std::string_view kUnauthorized = "the key in control.json is needed";
constexpr std::string_view kNotFound = "no such call";
constexpr std::string_view kNotSaved = "the change could not be saved on this computer";

using Json = nlohmann::ordered_json;

std::string error_body(std::string_view sentence) {
  return Json{{"error", sentence}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Keys are 32 random bytes, as hex.
std::string random_token() { return base::random_hex(32); }

using base::same_secret;

// A missing marker counts as removed; so does an empty folder of that name,
// as a plain remove would take it.
base::Status remove_marker(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    err = errno;
  }
  return base::fail(base::path_error("remove", path, err));
}

bool one_json_value(const std::string& text) {
  return base::json_bytes(text) && Json::accept(text);
}

// One accepted connection; its socket is touched only on its own strand.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  // A bare socket: the limits are the sweep's and the linger's own timers.
  tcp::socket stream;
  bool idle = true;  // waiting for a request's headers
  // Since when, in steady-clock nanoseconds; 0 while a request is answered.
  std::atomic<std::int64_t> waiting_since{0};
  void close() {
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
  }
};

}  // namespace

std::string ToJSON(const Status& s) {
  Json out{{"version", s.version},
           {"device_id", s.device_id},
           {"name", s.name},
           {"server", s.server},
           {"connected", s.connected},
           {"paused", s.paused},
           {"can_run_jobs", s.can_run_jobs}};
  std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();
  text += ",\"models\":";
  text += one_json_value(s.models) ? s.models : "null";
  text += '}';
  return text;
}

// What one run shares with its connections: the key, the address, and the
// count of tasks that must end before Run may return.
struct Server::Serving : std::enable_shared_from_this<Server::Serving> {
  Server* server = nullptr;
  asio::any_io_executor io;  // where connections get their strands
  std::string address;
  std::string bearer;  // "Bearer " and the key
  std::chrono::milliseconds header_limit{};
  asio::any_io_executor strand;  // the run's own; the timer lives there
  asio::steady_timer drained;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping = false;

  std::mutex mu;
  std::vector<std::weak_ptr<Conn>> conns;
  int live = 0;  // the accept loop and every connection
  // One timer keeps the header limit of every connection, armed while one
  // waits: a request costs it nothing, where a timer of its own would be
  // set and cancelled, two system calls, for each.
  asio::steady_timer sweep;
  bool sweeping = false;  // under mu

  Serving(asio::any_io_executor io_ex, asio::any_io_executor run_strand)
      : io(std::move(io_ex)),
        strand(run_strand),
        drained(run_strand),
        acceptor(run_strand),
        sweep(run_strand) {}

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A connection begins to wait for a request's headers.
  void begin_wait(Conn& c) {
    const std::int64_t now = now_ns();
    std::lock_guard lock(mu);
    c.waiting_since = now;
    if (sweeping) return;
    sweeping = true;
    asio::post(strand, [self = shared_from_this(), now] { self->arm_sweep(now); });
  }

  void arm_sweep(std::int64_t from_ns) {
    sweep.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(from_ns)) +
                     header_limit);
    sweep.async_wait([self = shared_from_this()](boost::system::error_code) { self->swept(); });
  }

  // Closes the connections that waited too long; armed again for the next
  // one to reach the limit, while any waits.
  void swept() {
    const std::int64_t now = now_ns();
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(header_limit).count();
    std::int64_t earliest = 0;
    std::vector<std::pair<std::shared_ptr<Conn>, std::int64_t>> late;
    {
      std::lock_guard lock(mu);
      for (auto& weak : conns) {
        auto c = weak.lock();
        if (!c) continue;
        const std::int64_t since = c->waiting_since;
        if (since == 0) continue;
        if (now - since >= limit) {
          late.emplace_back(std::move(c), since);
        } else if (earliest == 0 || since < earliest) {
          earliest = since;
        }
      }
      sweeping = earliest != 0 && !stopping;
    }
    if (sweeping) arm_sweep(earliest);
    for (auto& [c, since] : late) {
      // Still the same wait, on its own strand: a request that arrived
      // meanwhile is answered.
      asio::post(c->stream.get_executor(), [c, since] {
        if (c->waiting_since == since) c->close();
      });
    }
  }

  void enter() {
    std::lock_guard lock(mu);
    ++live;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--live == 0) asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
  }
  int count() {
    std::lock_guard lock(mu);
    return live;
  }
  // Posts `fn` to every connection's strand.
  void each(std::function<void(Conn&)> fn) {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(mu);
      for (auto& weak : conns) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) asio::post(c->stream.get_executor(), [c, fn] { fn(*c); });
  }
  void track(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
  }

  using Response = http::response<http::string_body>;

  static Response response(unsigned version, http::status status, std::string body) {
    Response res;
    res.version(version);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.result(status);
    res.body() = std::move(body);
    return res;
  }

  // The failed answer to one request, in the order of checks the desktop app
  // relies on; none when the call succeeded and the status is the answer.
  std::optional<Response> answer(const http::request<http::empty_body>& req) {
    auto fail = [&](http::status status, std::string_view sentence) {
      return response(req.version(), status, error_body(sentence));
    };

    bool host_ok = req.count(http::field::host) == 1 && req[http::field::host] == address;
    for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) {
      if (!it->value().empty()) host_ok = false;
    }
    if (!host_ok) return fail(http::status::forbidden, kForbidden);
    if (!same_secret(req[http::field::authorization], bearer)) {
      return fail(http::status::unauthorized, kUnauthorized);
    }
    std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view method = req.method_string();
    if (method == "POST" && (path == "/v1/pause" || path == "/v1/resume")) {
      if (auto changed = server->set(path == "/v1/pause"); !changed) {
        server->log(fmt::format("could not remember the pause: {}", changed.error().message()));
        return fail(http::status::internal_server_error, kNotSaved);
      }
    } else if (!(method == "GET" && path == "/v1/status")) {
      return fail(http::status::not_found, kNotFound);
    }
    return std::nullopt;
  }

  // Reads a request's headers as http::async_read_header does, with the same
  // errors, straight from the socket: a call's one read passes through no
  // layers of composed operations.
  static Task<beast::error_code> read_header(Conn& c, beast::flat_buffer& buffer,
                                             http::request_parser<http::empty_body>& parser) {
    constexpr std::size_t kReadSize = 4096;
    for (;;) {
      if (buffer.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_header_done()) co_return ec;
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && used > 0) continue;
      }
      auto [rec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadSize), kTry);
      if (rec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        beast::error_code ec;
        parser.put_eof(ec);
        co_return ec ? ec : beast::error_code(http::error::partial_message);
      }
      if (rec) co_return rec;
      buffer.commit(n);
    }
  }

  // Serves one connection until it closes, errs, or the run stops.
  Task<void> session(std::shared_ptr<Conn> c) {
    beast::flat_buffer buffer;
    for (;;) {
      if (stopping) break;
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderBytes);
      // Bodies are never read, so no size of one is refused.
      parser.body_limit(boost::none);
      c->idle = true;
      begin_wait(*c);
      const beast::error_code ec = co_await read_header(*c, buffer, parser);
      c->idle = false;
      c->waiting_since = 0;
      if (ec) {
        // A slow client (the header limit) or one that left gets no answer;
        // a request that cannot be read gets one.
        std::optional<http::status> status;
        if (ec == http::error::header_limit) {
          status = http::status::request_header_fields_too_large;
        } else if (ec.category() ==
                       beast::http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          status = http::status::bad_request;
        }
        if (status) {
          http::response<http::string_body> res{*status, 11};
          res.set(http::field::content_type, "application/json");
          res.set(http::field::cache_control, "no-store");
          res.keep_alive(false);
          res.body() = error_body(unreadable(*status));
          res.prepare_payload();
          co_await http::async_write(c->stream, res, kTry);
        }
        // A client that closed between requests has nothing left unread:
        // nothing to linger for.
        if (ec == http::error::end_of_stream && buffer.size() == 0) {
          boost::system::error_code ignored;
          c->stream.close(ignored);
          co_return;
        }
        break;
      }
      const auto& req = parser.get();
      // Bodies are not read, so a connection that sent one cannot carry on.
      const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      auto failed = answer(req);
      const bool keep = req.keep_alive() && !has_body && !stopping;
      if (!failed && keep && req.version() == 11) {
        // The usual call: its answer's bytes are ready.
        const auto ready = server->status_answer();
        auto [werr, wn] = co_await asio::async_write(c->stream, asio::buffer(ready->whole), kTry);
        if (werr) break;
        continue;
      }
      auto res = failed ? std::move(*failed)
                        : response(req.version(), http::status::ok, server->status_body());
      res.keep_alive(keep);
      res.prepare_payload();
      auto [werr, wn] = co_await http::async_write(c->stream, res, kTry);
      if (werr || !res.keep_alive()) break;
    }
    co_await linger(*c);
  }

  // Closes without a reset: input the client is still sending (headers too
  // large, a body nobody reads) would otherwise make its system drop the
  // answer it has not read yet.
  static Task<void> linger(Conn& c) {
    boost::system::error_code ignored;
    c.stream.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(c.stream.get_executor(), kLinger);
    limit.async_wait([&c](boost::system::error_code ec) {
      if (!ec) c.close();
    });
    std::array<char, 4096> scratch;
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTry);
      if (ec) break;
    }
    limit.cancel();
    c.close();
  }

  static std::string_view unreadable(http::status status) {
    return status == http::status::bad_request ? "the request is not valid HTTP"
                                               : "the request's headers are too large";
  }

  static Task<void> connection(std::shared_ptr<Serving> self, std::shared_ptr<Conn> c) {
    co_await self->session(c);
    self->leave();
  }

  static Task<void> accept_loop(std::shared_ptr<Serving> self) { co_await self->accept(); }

  // A strand straight over the io_context when there is one: each handler
  // of a call then goes through one wrapped executor rather than two.
  asio::any_io_executor connection_strand() {
    if (const auto* ex = io.target<asio::io_context::executor_type>()) {
      return asio::make_strand(*ex);
    }
    return asio::make_strand(io);
  }

  Task<void> accept() {
    for (;;) {
      asio::any_io_executor conn_ex = connection_strand();
      auto [ec, socket] = co_await acceptor.async_accept(conn_ex, kTry);
      if (stopping || !acceptor.is_open()) break;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        asio::steady_timer pause(strand, 50ms);
        co_await pause.async_wait(kTry);
        continue;
      }
      if (count() > kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(socket));
      track(c);
      enter();
      base::async::spawn(conn_ex, connection(shared_from_this(), c), "control");
    }
    leave();
  }

  // Waits until every task has ended or `limit` passed; true when all ended.
  Task<bool> wait_drained(std::chrono::steady_clock::duration limit) {
    drained.expires_after(limit);
    if (count() > 0) co_await drained.async_wait(kTry);
    co_return count() == 0;
  }
};

void Server::log(std::string_view line) const {
  if (Logf) Logf(line);
}

void Server::Open() {
  struct stat st;
  const bool found = ::lstat(base::join_path(Dir, "paused").c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  paused_ = found;
}

bool Server::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void Server::Changed() { changes_->fetch_add(1, std::memory_order_release); }

std::function<void()> Server::Notifier() const {
  return [changes = changes_] { changes->fetch_add(1, std::memory_order_release); };
}

std::shared_ptr<const Server::Answer> Server::status_answer() {
  // A change that lands while the body is written counts after it, so the
  // next call writes it again.
  const std::uint64_t seen = changes_->load(std::memory_order_acquire);
  {
    std::lock_guard lock(body_mu_);
    if (answer_ && body_changes_ == seen) return answer_;
  }
  control::Status status;
  if (Status) status = Status();
  status.paused = Paused();
  auto made = std::make_shared<Answer>();
  made->body = ToJSON(status) + "\n";
  // The bytes Beast writes for this answer, kept ready: most calls are this one.
  made->whole = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: "
      "no-store\r\nContent-Length: {}\r\n\r\n{}",
      made->body.size(), made->body);
  std::lock_guard lock(body_mu_);
  if (!answer_ || seen > body_changes_) {
    answer_ = made;
    body_changes_ = seen;
  }
  return made;
}

base::Status Server::set(bool paused) {
  {
    std::lock_guard lock(mu_);
    if (paused == paused_) return {};
    const std::string marker = base::join_path(Dir, "paused");
    base::Status step = paused ? base::write_file_atomic(marker, "", 0600) : remove_marker(marker);
    if (!step) return step;
    paused_ = paused;
    Changed();
    {
      std::lock_guard calls(calls_mu_);
      ++calls_queued_;
    }
    // Queued under the lock, so calls leave in the order of the changes; the
    // one thread carries them out while the request is answered.
    calls_.post([this, paused] {
      if (OnPause) OnPause(paused);
      {
        std::lock_guard calls(calls_mu_);
        ++calls_done_;
      }
      calls_cv_.notify_all();
    });
  }
  return {};
}

void Server::Settle() {
  std::unique_lock lock(calls_mu_);
  const std::uint64_t queued = calls_queued_;
  calls_cv_.wait(lock, [&] { return calls_done_ >= queued; });
}

Task<base::Status> Server::Run(base::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Everything of one run happens on its own strand; connections get theirs.
  auto serving = std::make_shared<Serving>(ex, asio::make_strand(ex));
  co_return co_await asio::co_spawn(serving->strand, serve(std::move(ctx), serving),
                                    asio::use_awaitable);
}

Task<base::Status> Server::serve(base::Context ctx, std::shared_ptr<Serving> self) {
  if (auto made = base::make_dirs(Dir, 0700); !made) co_return made;
  Serving& serving = *self;
  tcp::acceptor& acceptor = serving.acceptor;
  serving.server = this;
  serving.header_limit = HeaderLimit > std::chrono::milliseconds::zero()
                             ? HeaderLimit
                             : std::chrono::milliseconds(kDefaultHeaderLimit);
  const std::string token = random_token();
  serving.bearer = "Bearer " + token;

  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
  serving.address = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());

  const std::string file = base::join_path(Dir, "control.json");
  const std::string content =
      Json{{"address", serving.address}, {"token", token}, {"pid", ::getpid()}}.dump();
  if (auto written = base::write_file_atomic(file, content, 0600); !written) {
    acceptor.close(ec);
    co_return written;
  }

  serving.enter();
  base::async::spawn(serving.strand, Serving::accept_loop(self), "control");
  co_await base::async::wait_done(ctx);

  // Stop taking connections, let idle ones go at once and give calls under
  // way a moment to finish before cutting them off.
  serving.stopping = true;
  acceptor.close(ec);
  serving.each([](Conn& c) {
    if (c.idle) c.close();
  });
  if (!co_await serving.wait_drained(kShutdownGrace)) {
    serving.each([](Conn& c) { c.close(); });
    while (!co_await serving.wait_drained(1h)) {
    }
  }
  serving.sweep.cancel();
  ::unlink(file.c_str());
  co_return base::Status{};
}

}  // namespace tarnwick::control
