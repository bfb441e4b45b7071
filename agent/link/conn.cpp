#include "agent/link/detail/conn.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/link/lingering.hpp"
#include "agent/link/link.hpp"
#include "agent/link/tls.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"
#include "tarnwick_version.hpp"

namespace tarnwick::link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::async::Executor;
using base::async::Task;
using boost::system::error_code;

// Runs `kill` on the strand when `limit` passes or `ctx` ends, unless it was
// disarmed first. Pending operations that `kill` cuts short end with an
// error, and the watchdog tells which of the two it was. With kNoLimit only
// the context's end counts, and no timer is armed.
class Watchdog {
 public:
  static constexpr Clock::duration kNoLimit = Clock::duration::max();

  Watchdog(Executor strand, const base::Context& ctx, Clock::duration limit,
           std::function<void()> kill)
      : st_(std::make_shared<State>(strand, std::move(kill))) {
    if (limit != kNoLimit) {
      st_->timer.expires_after(limit);
      st_->timer.async_wait([st = st_](error_code ec) {
        if (!ec) st->fire(&State::expired);
      });
    }
    reg_ = ctx.on_done([st = st_] { asio::post(st->strand, [st] { st->fire(&State::ended); }); });
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void disarm() {
    st_->armed = false;
    st_->kill = nullptr;
    st_->timer.cancel();
    reg_.reset();
  }
  bool expired() const { return st_->expired; }
  bool ended() const { return st_->ended; }

 private:
  struct State {
    State(Executor ex, std::function<void()> k) : timer(ex), strand(ex), kill(std::move(k)) {}
    void fire(bool State::*which) {
      if (!armed) return;
      armed = false;
      this->*which = true;
      auto k = std::move(kill);
      if (k) k();
    }
    asio::steady_timer timer;
    Executor strand;
    std::function<void()> kill;
    bool armed = true;
    bool expired = false;
    bool ended = false;
  };
  std::shared_ptr<State> st_;
  base::Context::Registration reg_;
};

// The limit of the connection's writes, on one timer for them all. A write
// takes microseconds and most writes find the timer already armed for an
// earlier one's limit, so they move no timer: moving it costs the reactor a
// system call, once for every piece of a streamed answer.
class WriteClock {
 public:
  explicit WriteClock(Executor strand) : st_(std::make_shared<State>(strand)) {}
  ~WriteClock() { st_->timer.cancel(); }
  WriteClock(const WriteClock&) = delete;
  WriteClock& operator=(const WriteClock&) = delete;

  // A write of `owner` begins: the connection is dropped when `limit` passes
  // before done().
  void start(Clock::duration limit, std::weak_ptr<Conn> owner) {
    st_->owner = std::move(owner);
    st_->writing = true;
    st_->expired = false;
    st_->deadline = Clock::now() + limit;
    arm(st_);
  }
  void done() { st_->writing = false; }
  bool expired() const { return st_->expired; }

 private:
  struct State {
    explicit State(Executor ex) : timer(ex) {}
    asio::steady_timer timer;
    // Held weakly: a connection that is going away, on whatever thread, is
    // never touched by a limit that fires meanwhile.
    std::weak_ptr<Conn> owner;
    Clock::time_point deadline{};
    bool writing = false;
    bool expired = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& st) {
    // Armed for a later limit (a longer one asked before): brought forward.
    if (st->armed && st->timer.expiry() <= st->deadline) return;
    st->armed = true;
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st](error_code ec) {
      if (ec) return;  // moved to another time, or the connection is gone
      const auto owner = st->owner.lock();
      if (!owner) return;
      st->armed = false;
      if (!st->writing) return;
      // Fired for an earlier write's limit: this write's own is later.
      if (Clock::now() < st->deadline) {
        arm(st);
        return;
      }
      st->expired = true;
      owner->drop();
    });
  }

  std::shared_ptr<State> st_;
};

template <class Next>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  template <class... Args>
  explicit WsConn(Executor strand, Args&&... next)
      : strand_(strand), ws_(std::forward<Args>(next)...), clock_(strand) {}

  websocket::stream<Next>& ws() { return ws_; }
  auto& lowest() { return beast::get_lowest_layer(ws_); }

  Task<base::Result<std::string>> read() override {
    error_code ec;
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    // A close that arrived counts even when answering it failed: the server
    // has said why it went, and may already have cut the connection.
    if (ec == websocket::error::closed ||
        (ec && ws_.reason().code != websocket::close_code::none)) {
      const auto& why = ws_.reason();
      co_return base::fail(fmt::format("the server closed the connection ({} {})",
                                       static_cast<int>(why.code),
                                       base::quote(std::string_view(why.reason))));
    }
    if (ec) co_return base::fail("reading from the server failed: " + ec.message());
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    co_return message;
  }

  Task<base::Status> write(const base::Context& ctx, std::string text,
                           Clock::duration limit) override {
    // The context's end cuts the write; its limit is the shared clock's.
    Watchdog dog(strand_, ctx, Watchdog::kNoLimit, [this] { drop(); });
    clock_.start(limit, this->weak_from_this());
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    clock_.done();
    dog.disarm();
    if (clock_.expired()) {
      co_return base::fail("sending to the server took longer than " +
                           base::format_duration(limit));
    }
    if (dog.ended()) co_return base::fail(ctx.err().value_or(base::ErrCanceled()));
    // A read that failed first tears the stream down under the write.
    if (ec == asio::error::operation_aborted) {
      co_return base::fail(Error::wrap("sending to the server failed: the connection was lost",
                                       ErrConnectionLost()));
    }
    if (ec) {
      co_return base::fail(
          Error::wrap("sending to the server failed: " + ec.message(), ErrConnectionLost()));
    }
    co_return base::Status{};
  }

  Task<void> close(std::uint16_t code, std::string reason, Clock::duration limit) override {
    Watchdog dog(strand_, base::Context::background(), limit, [this] { drop(); });
    error_code ec;
    co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason),
        asio::redirect_error(asio::use_awaitable, ec));
  }

  void drop() override {
    error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  Executor strand_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  WriteClock clock_;
};

using PlainConn = WsConn<Lingering<beast::tcp_stream>>;
using TlsConn = WsConn<Lingering<TlsStream>>;

struct Target {
  bool tls = false;
  bool ip = false;
  std::string host;  // for the resolver and the certificate check
  std::string port;
  std::string host_header;  // as the address gives it
  std::string resource;     // path and query
};

base::Result<Target> target_of(const std::string& url) {
  auto parsed = base::parse_uri(url);
  if (!parsed) return base::fail("not a WebSocket address");
  const auto& u = *parsed;
  Target t;
  const base::Scheme scheme = base::scheme_of(u);
  if (scheme != base::Scheme::ws && scheme != base::Scheme::wss) {
    return base::fail("not a WebSocket address");
  }
  t.tls = scheme == base::Scheme::wss;
  t.ip = u.host_type() != boost::urls::host_type::name;
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.resource = u.encoded_resource();
  return t;
}

// The text of a step's failure: the watchdog's reason when it cut the step short.
std::string why(const Watchdog& dog, const base::Context& ctx, Clock::duration limit,
                const error_code& ec) {
  if (dog.expired()) return "no answer within " + base::format_duration(limit);
  if (dog.ended()) return ctx.err().value_or(base::ErrCanceled()).message();
  return ec.message();
}

// A name looked up on a thread that ends with the lookup: Asio's resolver
// keeps a thread of its own for the rest of the process, and the agent looks
// a name up only when it dials. An address is taken as it stands. cancel()
// resumes the waiting dial at once; a lookup still running then ends unseen.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  using Results = tcp::resolver::results_type;

  template <class Token>
  auto run(Executor ex, const std::string& host, const std::string& port, Token&& token) {
    return asio::async_initiate<Token, void(error_code, Results)>(
        [self = shared_from_this(), ex, host, port](auto handler) {
          {
            std::lock_guard lock(self->mu_);
            self->done_ = [ex, h = std::move(handler)](error_code ec, Results r) mutable {
              asio::post(ex, [h = std::move(h), ec, r = std::move(r)]() mutable {
                std::move(h)(ec, std::move(r));
              });
            };
          }
          error_code ec;
          const auto address = asio::ip::make_address(host, ec);
          const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
          if (!ec && number <= 65535) {
            self->finish(
                {}, Results::create(tcp::endpoint(address, static_cast<unsigned short>(number)),
                                    host, port));
            return;
          }
          try {
            std::thread([self, host, port] {
              asio::io_context io;
              tcp::resolver resolver(io);
              error_code err;
              auto found = resolver.resolve(host, port, err);
              self->finish(err, std::move(found));
            }).detach();
          } catch (const std::system_error&) {
            self->finish(asio::error::no_memory, {});
          }
        },
        token);
  }

  void cancel() { finish(asio::error::operation_aborted, {}); }

 private:
  void finish(error_code ec, Results found) {
    std::move_only_function<void(error_code, Results)> done;
    {
      std::lock_guard lock(mu_);
      done = std::move(done_);
      done_ = nullptr;
    }
    if (done) done(ec, std::move(found));
  }

  std::mutex mu_;
  std::move_only_function<void(error_code, Results)> done_;
};

template <class C>
Task<base::Result<std::shared_ptr<Conn>>> handshake(std::shared_ptr<C> conn, Executor strand,
                                                    base::Context ctx, const std::string& url,
                                                    const Target& t, DialOptions options) {
  const auto failed = [&](const std::string& reason) {
    return base::fail(fmt::format("dial {}: {}", url, reason));
  };
  auto lookup = std::make_shared<Lookup>();
  Watchdog dog(strand, ctx, options.limit, [lookup, c = conn.get()] {
    lookup->cancel();
    c->drop();
  });
  error_code ec;
  const auto endpoints =
      co_await lookup->run(strand, t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || dog.expired() || dog.ended()) co_return failed(why(dog, ctx, options.limit, ec));
  co_await conn->lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || dog.expired() || dog.ended()) co_return failed(why(dog, ctx, options.limit, ec));
  // Frames are small and someone waits for each (a streamed answer's piece):
  // none is held back for the peer's delayed acknowledgement.
  error_code unset;
  conn->lowest().socket().set_option(tcp::no_delay(true), unset);

  auto& ws = conn->ws();
  if constexpr (std::is_same_v<C, TlsConn>) {
    ec = ws.next_layer().set_server(t.host, t.ip);
    if (ec) co_return failed(why(dog, ctx, options.limit, ec));
    co_await ws.next_layer().async_handshake(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || dog.expired() || dog.ended()) co_return failed(why(dog, ctx, options.limit, ec));
  }

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, std::string("tarnwick-agent/") + kAgentVersion);
  }));
  websocket::response_type res;
  co_await ws.async_handshake(res, t.host_header, t.resource,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined && !dog.expired() && !dog.ended()) {
    if (res.result_int() == 403) co_return base::fail(ErrRefused());
    co_return failed(
        fmt::format("the server answered the upgrade with HTTP status {}", res.result_int()));
  }
  if (ec || dog.expired() || dog.ended()) co_return failed(why(dog, ctx, options.limit, ec));
  dog.disarm();
  ws.read_message_max(options.read_limit);
  co_return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace

const base::Error& ErrConnectionLost() {
  static const auto* const err = new base::Error("the connection was lost");
  return *err;
}

Task<base::Result<std::shared_ptr<Conn>>> Dial(Executor strand, base::Context ctx, std::string url,
                                               DialOptions options) {
  auto t = target_of(url);
  if (!t) co_return base::fail(fmt::format("dial {}: {}", url, t.error().message()));
  if (!t->tls) {
    auto conn = std::make_shared<PlainConn>(strand, strand);
    co_return co_await handshake(std::move(conn), strand, ctx, url, *t, options);
  }
  auto tls = ClientTLS();
  if (!tls) co_return base::fail(fmt::format("dial {}: {}", url, tls.error().message()));
  auto conn = std::make_shared<TlsConn>(strand, strand, *tls);
  co_return co_await handshake(std::move(conn), strand, ctx, url, *t, options);
}

}  // namespace tarnwick::link
