#include "testing/standin/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/async.hpp"
#include "testing/standin/upgrade.hpp"

namespace tarnwick::testing::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);
// An idle kept-alive connection is let go after this long.
constexpr auto kIdle = std::chrono::seconds(60);
// A client gets this long for its TLS handshake, and a WebSocket peer for
// its opening and closing handshakes.
constexpr auto kHandshake = std::chrono::seconds(30);
constexpr int kThreads = 2;
// Hooks that wait for something block one of these, never an I/O thread.
constexpr int kWaitThreads = 4;

bool is_hook(std::string_view path) { return path.starts_with(kHookPrefix); }

Request to_request(const http::request<http::string_body>& req, const std::string& peer) {
  Request r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  r.peer = peer;
  return r;
}

template <class Stream>
void close(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Writes a whole reply; false when the connection failed.
template <class Stream>
awaitable<bool> send(Stream& stream, const Response& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  res.set(http::field::content_type, "application/json");
  res.keep_alive(keep_alive);
  // These statuses carry no body by definition.
  bool bodiless = response.status == 204 || response.status == 304;
  if (!bodiless) res.body() = response.body;
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTry);
  co_return !ec;
}

// Announces the whole body but sends only `cut` bytes of it, then closes: a
// reply cut short in transit.
template <class Stream>
awaitable<void> send_cut(Stream& stream, const Response& response, unsigned version,
                         std::size_t cut) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.content_length(std::max(response.body.size(), cut + 1));
  auto [ec, n] = co_await http::async_write(stream, res, kTry);
  if (!ec) {
    std::size_t part = std::min(cut, response.body.size());
    co_await asio::async_write(stream, asio::buffer(response.body.data(), part), kTry);
  }
  close(stream);
}

// Sends a streamed reply in chunks, each after its delay, then ends it as the
// stream says; the connection is not used again.
template <class Stream>
awaitable<void> send_streamed(Stream& stream, const Response& response, unsigned version) {
  const Streamed& body = *response.stream;
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  res.set(http::field::content_type, body.content_type);
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> head(res);
  auto [ec, n] = co_await http::async_write_header(stream, head, kTry);
  for (const auto& piece : body.pieces) {
    if (ec) break;
    if (piece.delay_ms > 0) {
      asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(piece.delay_ms));
      co_await timer.async_wait(kTry);
    }
    if (piece.bytes.empty()) continue;  // an empty chunk would end the body
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.bytes.size(), piece.bytes);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(chunk), kTry);
  }
  if (!ec && body.end == Streamed::End::whole) {
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTry);
  }
  if (!ec && body.end == Streamed::End::stall) {
    // Until the client goes away (or the server stops).
    char sink[512];
    for (;;) {
      auto [rerr, got] = co_await stream.async_read_some(asio::buffer(sink), kTry);
      if (rerr) break;
    }
  }
  close(stream);
}

// The WebSocket of an upgraded connection, over TCP or TLS.
template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(Stream stream, http::request<http::string_body> request)
      : ws_(std::move(stream)), request_(std::move(request)) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  awaitable<void> refuse(const Response& response) override {
    co_await send(ws_.next_layer(), response, request_.version(), false);
    standin::close(ws_.next_layer());
  }

  awaitable<boost::system::error_code> accept(std::size_t read_limit) override {
    ws_.read_message_max(read_limit);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshake;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    auto [ec] = co_await ws_.async_accept(request_, kTry);
    co_return ec;
  }

  awaitable<Message> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTry);
    Message message;
    message.error = ec;
    if (!ec) {
      message.data = beast::buffers_to_string(buffer.data());
      message.binary = ws_.got_binary();
    }
    co_return message;
  }

  awaitable<boost::system::error_code> write(std::string_view data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTry);
    co_return ec;
  }

  awaitable<boost::system::error_code> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), reason.size());
    auto [ec] = co_await ws_.async_close(why, kTry);
    co_return ec;
  }

  void cut() override { standin::close(ws_); }

 private:
  websocket::stream<Stream> ws_;
  http::request<http::string_body> request_;
};

}  // namespace

std::string LoggedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

struct Server::Impl {
  Router router;
  std::map<std::string, UpgradeHandler, std::less<>> upgrades;

  std::unique_ptr<asio::ssl::context> tls;

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::unique_ptr<base::async::Pool> waits;
  std::uint16_t port = 0;

  struct Script {
    std::string method;
    std::string path;
    Scripted reply;
    std::uint32_t left;  // 0 = until cleared
  };

  mutable std::mutex mu;
  std::vector<LoggedRequest> log;
  std::vector<Script> scripts;

  explicit Impl(Router r) : router(std::move(r)) {}

  // Logs the request and takes the scripted answer for it, if any.
  std::optional<Scripted> admit(const Request& r) {
    std::lock_guard lock(mu);
    if (is_hook(r.path)) return std::nullopt;
    log.push_back(LoggedRequest{r.method, r.path, r.query, r.body, r.headers});
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->method != r.method || it->path != r.path) continue;
      Scripted reply = it->reply;
      if (it->left > 0 && --it->left == 0) scripts.erase(std::next(it).base());
      return reply;
    }
    return std::nullopt;
  }

  static Response call(const Handler& handler, const Request& r) {
    try {
      return handler(r);
    } catch (const std::exception& e) {
      return reply_error(500, "internal", e.what());
    }
  }

  awaitable<Response> handle(const Request& r) {
    std::string rest;
    const Route* route = router.find(r.method, r.path, &rest);
    if (route == nullptr) co_return reply_not_found();
    Request routed = r;
    routed.rest = std::move(rest);
    if (!route->waits) co_return call(route->handler, routed);
    co_return co_await base::async::blocking(
        *waits, [&handler = route->handler, &routed] { return call(handler, routed); });
  }

  awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, peer);
      co_return;
    }
    TlsStream stream(std::move(socket), *tls);
    beast::get_lowest_layer(stream).expires_after(kHandshake);
    auto [hs_err] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTry);
    if (hs_err) {
      close(stream);
      co_return;
    }
    co_await serve(stream, peer);
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream, const std::string& peer) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The path decides the limit once the header is in.
      parser.body_limit(router.largest_body(kBodyLimit));
      tcp_layer.expires_after(kIdle);
      auto [read_err, n] = co_await http::async_read_header(stream, buffer, parser, kTry);
      if (!read_err && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // curl waits for this before it sends a larger body.
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [werr, wn] = co_await http::async_write(stream, go_on, kTry);
        if (werr) co_return;
      }
      if (!read_err) {
        const std::string_view target = parser.get().target();
        const std::size_t limit = router.body_limit(target.substr(0, target.find('?')), kBodyLimit);
        if (parser.content_length().value_or(0) > limit) read_err = http::error::body_limit;
        parser.body_limit(limit);
      }
      if (!read_err && !parser.is_done()) {
        std::tie(read_err, n) = co_await http::async_read(stream, buffer, parser, kTry);
      }
      if (read_err) {
        co_await refuse(stream, read_err);
        co_return;
      }
      tcp_layer.expires_never();

      Request r = to_request(parser.get(), peer);
      unsigned version = parser.get().version();
      bool keep_alive = parser.get().keep_alive();
      std::optional<Scripted> scripted = admit(r);
      if (scripted) {
        if (scripted->delay_ms > 0) {
          asio::steady_timer timer(stream.get_executor(),
                                   std::chrono::milliseconds(scripted->delay_ms));
          co_await timer.async_wait(kTry);
        }
        if (scripted->drop) {
          close(stream);
          co_return;
        }
        Response res{scripted->status, scripted->body};
        if (scripted->cut_after) {
          co_await send_cut(stream, res, version, *scripted->cut_after);
          co_return;
        }
        if (!co_await send(stream, res, version, keep_alive)) co_return;
      } else if (auto up = upgrades.find(r.path);
                 up != upgrades.end() && beast::websocket::is_upgrade(parser.get())) {
        // What was read past the request belongs to the WebSocket; a client
        // waits for the handshake's answer before it sends frames.
        if (buffer.size() > 0) {
          close(stream);
          co_return;
        }
        auto ws = std::make_unique<BeastWebSocket<Stream>>(std::move(stream), parser.release());
        co_await up->second.run(std::move(ws), r);
        co_return;
      } else {
        Response res = co_await handle(r);
        if (res.stream) {
          co_await send_streamed(stream, res, version);
          co_return;
        }
        if (!co_await send(stream, res, version, keep_alive)) co_return;
      }
      if (!keep_alive) {
        close(stream);
        co_return;
      }
    }
  }

  // Answers a request that could not be read, where an answer still makes sense.
  template <class Stream>
  awaitable<void> refuse(Stream& stream, boost::system::error_code ec) {
    if (ec == http::error::body_limit) {
      co_await send(stream, reply_error(413, "too_large", "the request body is over 1 MiB"), 11,
                    false);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await send(stream, reply_error(400, "bad_request", "the request is not valid HTTP"), 11,
                    false);
    }
    close(stream);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // Each connection on a strand of its own: the device WebSocket reads
      // and writes from two tasks of the connection and from the hooks.
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(*ioc)), kTry);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kTry);
        continue;
      }
      // As the real service's server does: small frames are not held back
      // for the peer's delayed acknowledgement.
      boost::system::error_code unset;
      socket.set_option(asio::ip::tcp::no_delay(true), unset);
      auto ex = socket.get_executor();
      spawn(ex, session(std::move(socket)));
    }
  }

  // Every task starts here, so that a failure in one is reported, not lost.
  static void spawn(asio::any_io_executor ex, awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick-standin: a connection failed: %s\n", e.what());
      }
    });
  }
};

Server::Server(Router router) : impl_(std::make_unique<Impl>(std::move(router))) {}

Server::~Server() { stop(); }

void Server::add_upgrade(std::string path, UpgradeHandler handler) {
  impl_->upgrades[std::move(path)] = std::move(handler);
}

base::Status Server::use_tls(std::string_view certificate_chain_pem,
                             std::string_view private_key_pem) {
  if (impl_->ioc) return base::fail("the stand-in is already running");
  if (certificate_chain_pem.empty() && private_key_pem.empty()) {
    impl_->tls.reset();
    return {};
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) {
    context->use_certificate_chain(
        asio::buffer(certificate_chain_pem.data(), certificate_chain_pem.size()), ec);
    if (ec) return base::fail(fmt::format("the TLS certificate is not usable: {}", ec.message()));
  }
  if (!ec) {
    context->use_private_key(asio::buffer(private_key_pem.data(), private_key_pem.size()),
                             asio::ssl::context::pem, ec);
    if (ec) return base::fail(fmt::format("the TLS key is not usable: {}", ec.message()));
  }
  if (ec) return base::fail(fmt::format("TLS cannot be set up: {}", ec.message()));
  impl_->tls = std::move(context);
  return {};
}

bool Server::tls() const { return impl_->tls != nullptr; }

base::Status Server::start(std::uint16_t port) {
  if (impl_->ioc) return base::fail("the stand-in is already running");
  auto ioc = std::make_unique<asio::io_context>(kThreads);
  auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  impl_->port = acceptor->local_endpoint().port();
  impl_->ioc = std::move(ioc);
  impl_->acceptor = std::move(acceptor);
  impl_->waits = std::make_unique<base::async::Pool>(kWaitThreads);
  Impl::spawn(impl_->ioc->get_executor(), impl_->accept_loop());
  for (int i = 0; i < kThreads; ++i) {
    impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
  }
  return {};
}

void Server::stop() {
  if (!impl_->ioc) return;
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // A hook still waiting finishes (the stand-in ends its waits first); its
  // answer goes nowhere.
  impl_->waits->join();
  impl_->waits.reset();
  // With no thread left, the acceptor and the suspended connections (owned by
  // the io_context's pending work) go down in order.
  impl_->acceptor.reset();
  impl_->ioc.reset();
  impl_->port = 0;
}

std::uint16_t Server::port() const { return impl_->port; }

std::vector<LoggedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Server::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

bool Server::script(std::string method, std::string path, Scripted reply) {
  if (is_hook(path)) return false;
  std::lock_guard lock(impl_->mu);
  std::uint32_t left = reply.times;
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(reply), left});
  return true;
}

void Server::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

}  // namespace tarnwick::testing::standin
