#include "agent/access/socket.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/link/tls.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::access {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kWriteLimit = 30s;

// Waits for `f` until `ctx` ends or `limit` passes; on either, `cut` runs and
// the wait goes on until the operation has given up (its buffers stay valid).
// The result is the operation's error, or the reason it was cut.
base::Status await_op(std::future<error_code>& f, const base::Context& ctx,
                      std::chrono::milliseconds limit, const std::function<void()>& cut,
                      const std::string& what) {
  std::atomic<bool> ended{false};
  auto registration = ctx.on_done([&] {
    ended = true;
    cut();
  });
  bool late = false;
  if (f.wait_for(limit) != std::future_status::ready) {
    late = true;
    cut();
  }
  const error_code ec = f.get();
  registration.reset();
  if (ended) return base::fail(ctx.err().value_or(base::ErrCanceled()));
  if (late) {
    return base::fail(
        what + " took longer than " +
        base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  }
  if (ec == websocket::error::closed) return base::fail("the relay closed the connection");
  if (ec) return base::fail(what + " failed: " + ec.message());
  return {};
}

template <class Next>
class Ws final : public Socket {
 public:
  template <class... Args>
  explicit Ws(std::shared_ptr<ssl::context> tls, Args&&... next)
      : tls_(std::move(tls)), ws_(io_, std::forward<Args>(next)...) {}

  ~Ws() override {
    Drop();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }

  base::Status handshake(const base::Context& ctx, const std::string& host, bool ip,
                         const std::string& port, const std::string& host_header,
                         const std::string& resource, const std::string& token,
                         std::chrono::milliseconds limit, std::size_t read_limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now()));
    };
    error_code ec;
    tcp::resolver resolver(io_);
    const auto found = resolver.resolve(host, port, ec);
    if (ec) return base::fail("looking up " + host + " failed: " + ec.message());
    auto cut = [this] { Drop(); };
    {
      auto p = std::make_shared<std::promise<error_code>>();
      auto f = p->get_future();
      asio::post(io_, [this, p, found] {
        beast::get_lowest_layer(ws_).async_connect(
            found, [p](error_code e, const tcp::endpoint&) { p->set_value(e); });
      });
      if (auto ok = await_op(f, ctx, left(), cut, "connecting"); !ok) return ok;
    }
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      SSL* native = ws_.next_layer().native_handle();
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, host.c_str());
        SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(native, host.c_str());
      }
      auto p = std::make_shared<std::promise<error_code>>();
      auto f = p->get_future();
      asio::post(io_, [this, p] {
        ws_.next_layer().async_handshake(ssl::stream_base::client,
                                         [p](error_code e) { p->set_value(e); });
      });
      if (auto ok = await_op(f, ctx, left(), cut, "the TLS handshake"); !ok) return ok;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set("Authorization", "Bearer " + token); }));
    return upgrade(ctx, left(), host_header, resource, read_limit, nullptr);
  }

  base::Status handshakeUnix(const base::Context& ctx, const std::string& path,
                             const std::string& host, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::vector<std::string>& protocols,
                             std::chrono::milliseconds limit, std::size_t read_limit,
                             std::string* chosen) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now()));
    };
    auto cut = [this] { Drop(); };
    {
      auto p = std::make_shared<std::promise<error_code>>();
      auto f = p->get_future();
      asio::post(io_, [this, p, path] {
        beast::get_lowest_layer(ws_).socket().async_connect(
            asio::local::stream_protocol::endpoint(path), [p](error_code e) { p->set_value(e); });
      });
      if (auto ok = await_op(f, ctx, left(), cut, "connecting"); !ok) return ok;
    }
    std::string offered;
    for (const auto& p : protocols) offered += (offered.empty() ? "" : ", ") + p;
    ws_.set_option(
        websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
          // The client's own defaults (its User-Agent) give way to the caller's.
          std::vector<std::string> seen;
          for (const auto& [name, value] : headers) {
            if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
              req.set(name, value);
              seen.push_back(name);
            } else {
              req.insert(name, value);
            }
          }
          if (!offered.empty()) req.set(beast::http::field::sec_websocket_protocol, offered);
        }));
    return upgrade(ctx, left(), host, target, read_limit, chosen);
  }

  // The opening handshake on a connected stream; `chosen` (when given) gets
  // the subprotocol the server picked.
  base::Status upgrade(const base::Context& ctx, std::chrono::milliseconds limit,
                       const std::string& host, const std::string& target, std::size_t read_limit,
                       std::string* chosen) {
    ws_.read_message_max(read_limit);
    auto res = std::make_shared<websocket::response_type>();
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    asio::post(io_, [this, p, res, host, target] {
      ws_.async_handshake(*res, host, target, [p](error_code e) { p->set_value(e); });
    });
    auto ok = await_op(
        f, ctx, limit, [this] { Drop(); }, "the WebSocket handshake");
    if (!ok && res->result_int() != 0 && res->result_int() != 101) {
      return base::fail(
          fmt::format("the server answered the upgrade with HTTP status {}", res->result_int()));
    }
    if (ok && chosen) *chosen = std::string((*res)[beast::http::field::sec_websocket_protocol]);
    return ok;
  }

  base::Result<Message> Read(const base::Context& ctx, std::chrono::milliseconds limit) override {
    std::lock_guard lock(read_mu_);
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    buffer_.clear();
    asio::post(io_, [this, p] {
      ws_.async_read(buffer_, [p](error_code e, std::size_t) { p->set_value(e); });
    });
    if (auto ok = await_op(
            f, ctx, limit, [this] { Drop(); }, "reading from the relay");
        !ok) {
      return base::fail(ok.error());
    }
    Message m;
    m.data = beast::buffers_to_string(buffer_.data());
    m.binary = ws_.got_binary();
    buffer_.clear();
    return m;
  }

  base::Status Write(const base::Context& ctx, std::string_view data, bool binary) override {
    std::lock_guard lock(write_mu_);
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    asio::post(io_, [this, p, data, binary] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data), [p](error_code e, std::size_t) { p->set_value(e); });
    });
    return await_op(
        f, ctx, kWriteLimit, [this] { Drop(); }, "sending to the relay");
  }

  void Close(std::uint16_t code, const std::string& reason) override {
    std::lock_guard lock(write_mu_);
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    asio::post(io_, [this, p, code, reason] {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      [p](error_code e) { p->set_value(e); });
    });
    (void)await_op(
        f, base::Context::background(), 5s, [this] { Drop(); }, "closing");
    Drop();
  }

  void Drop() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io_, [this, &done] {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      done.set_value();
    });
    f.wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::mutex read_mu_, write_mu_;
  std::thread thread_;
};

// The socket once its handshake went well.
template <class W>
base::Result<std::unique_ptr<Socket>> opened(std::unique_ptr<W> ws, const base::Status& ok) {
  if (!ok) return base::fail(ok.error());
  return std::unique_ptr<Socket>(std::move(ws));
}

}  // namespace

base::Result<std::unique_ptr<Socket>> Socket::OpenUnix(
    const base::Context& ctx, const std::string& path, const std::string& host,
    const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::vector<std::string>& protocols, std::chrono::milliseconds limit,
    std::size_t read_limit, std::string* chosen) {
  auto ws = std::make_unique<Ws<beast::basic_stream<asio::local::stream_protocol>>>(nullptr);
  ws->start();
  auto ok =
      ws->handshakeUnix(ctx, path, host, target, headers, protocols, limit, read_limit, chosen);
  return opened(std::move(ws), ok);
}

base::Error Socket::fail(const base::Context& ctx, const base::Error& err) {
  std::string text = err.message();
  if (text.size() > 200) text.resize(200);
  (void)send(ctx, nlohmann::json{{"error", text}}.dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace));
  return err;
}

base::Result<std::unique_ptr<Socket>> Socket::Open(const base::Context& ctx, const std::string& url,
                                                   const std::string& token,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t read_limit) {
  auto parsed = base::parse_uri(url);
  if (!parsed) return base::fail("not a WebSocket address");
  const auto& u = *parsed;
  const bool tls = u.scheme() == "wss";
  const bool ip = u.host_type() != boost::urls::host_type::name;
  const std::string host = u.host_address();
  const std::string port =
      u.has_port() && !u.port().empty() ? std::string(u.port()) : (tls ? "443" : "80");
  const std::string host_header(u.encoded_host_and_port());
  const std::string resource(u.encoded_resource());
  if (!tls) {
    auto ws = std::make_unique<Ws<beast::tcp_stream>>(nullptr);
    ws->start();
    auto ok = ws->handshake(ctx, host, ip, port, host_header, resource, token, limit, read_limit);
    return opened(std::move(ws), ok);
  }
  auto context = link::ClientTLS();
  if (!context) return base::fail(context.error());
  auto ws = std::make_unique<Ws<beast::ssl_stream<beast::tcp_stream>>>(*context, **context);
  ws->start();
  auto ok = ws->handshake(ctx, host, ip, port, host_header, resource, token, limit, read_limit);
  return opened(std::move(ws), ok);
}

}  // namespace tarnwick::access
