#include "testing/standin/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/standin/upgrade.hpp"

namespace tarnwick::testing::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto kTry = asio::as_tuple(asio::use_awaitable);
// An idle kept-alive connection is let go after this long.
constexpr auto kIdle = std::chrono::seconds(60);
constexpr int kThreads = 2;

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

void close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Writes a whole reply; false when the connection failed.
awaitable<bool> send(beast::tcp_stream& stream, const Response& response, unsigned version,
                     bool keep_alive) {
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
awaitable<void> send_cut(beast::tcp_stream& stream, const Response& response, unsigned version,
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

}  // namespace

std::string LoggedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

struct Server::Impl {
  Router router;
  std::map<std::string, UpgradeHandler, std::less<>> upgrades;

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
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

  Response handle(const Request& r) {
    std::string rest;
    const Handler* handler = router.find(r.method, r.path, &rest);
    if (handler == nullptr) return reply_not_found();
    Request routed = r;
    routed.rest = std::move(rest);
    try {
      return (*handler)(routed);
    } catch (const std::exception& e) {
      return reply_error(500, "internal", e.what());
    }
  }

  awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kIdle);
      auto [read_err, n] = co_await http::async_read_header(stream, buffer, parser, kTry);
      if (!read_err && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // curl waits for this before it sends a larger body.
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [werr, wn] = co_await http::async_write(stream, go_on, kTry);
        if (werr) co_return;
      }
      if (!read_err && !parser.is_done()) {
        std::tie(read_err, n) = co_await http::async_read(stream, buffer, parser, kTry);
      }
      if (read_err) {
        co_await refuse(stream, read_err);
        co_return;
      }
      stream.expires_never();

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
        co_await up->second.run(std::move(stream), parser.release(), r);
        co_return;
      } else {
        if (!co_await send(stream, handle(r), version, keep_alive)) co_return;
      }
      if (!keep_alive) {
        close(stream);
        co_return;
      }
    }
  }

  // Answers a request that could not be read, where an answer still makes sense.
  awaitable<void> refuse(beast::tcp_stream& stream, boost::system::error_code ec) {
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
      auto [ec, socket] = co_await acceptor->async_accept(kTry);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kTry);
        continue;
      }
      spawn(session(std::move(socket)));
    }
  }

  // Every task starts here, so that a failure in one is reported, not lost.
  void spawn(awaitable<void> task) {
    asio::co_spawn(*ioc, std::move(task), [](std::exception_ptr failure) {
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
  impl_->spawn(impl_->accept_loop());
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
