#include "agent/access/socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/link/lingering.hpp"
#include "agent/link/tls.hpp"
#include "base/child.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::access {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kWriteLimit = 30s;
using link::kCloseLimit;
using link::Lingering;
// A whole terminal message goes out as one frame in one write: the default
// of 4096 bytes masks and writes it in pieces, each a frame of its own.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// How often a joined terminal looks for an output message stuck in writing.
constexpr auto kStuckCheck = 10s;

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

// Fields past it do not fit the HTTP library's request: it would throw.
constexpr std::size_t kHeaderSection = 64 * 1024;

std::string offeredProtocols(const std::vector<std::string>& protocols) {
  std::string offered;
  for (const auto& p : protocols) offered += (offered.empty() ? "" : ", ") + p;
  return offered;
}

// Looks `host` up within `ctx` and what is `left` of the dial's `limit`. A
// lookup cannot be interrupted, so it runs on a thread of its own, which is
// left to finish by itself when the wait ends first.
base::Result<tcp::resolver::results_type> lookup(const base::Context& ctx, const std::string& host,
                                                 const std::string& port,
                                                 std::chrono::milliseconds left,
                                                 std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ended = false;
    error_code ec;
    tcp::resolver::results_type found;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto found = resolver.resolve(host, port, ec);
    std::lock_guard lock(shared->mu);
    shared->ec = ec;
    shared->found = std::move(found);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  auto registration = ctx.on_done([shared] {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  const bool over = !shared->cv.wait_for(lock, left, [&] { return shared->done || shared->ended; });
  if (shared->ended) return base::fail(ctx.err().value_or(base::ErrCanceled()));
  if (over) {
    return base::fail(
        "looking up " + host + " took longer than " +
        base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
  }
  if (shared->ec) return base::fail("looking up " + host + " failed: " + shared->ec.message());
  return shared->found;
}

using PlainStream = Lingering<beast::tcp_stream>;
using UnixStream = Lingering<beast::basic_stream<asio::local::stream_protocol>>;
using SecureStream = Lingering<link::TlsStream>;

template <class Next>
class Ws final : public Socket {
 public:
  template <class... Args>
  explicit Ws(Args&&... next) : ws_(io_, std::forward<Args>(next)...) {}

  ~Ws() override {
    Drop();
    Unjoin();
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
    auto found = lookup(ctx, host, port, left(), limit);
    if (!found) return base::fail(found.error());
    auto cut = [this] { Drop(); };
    {
      auto p = std::make_shared<std::promise<error_code>>();
      auto f = p->get_future();
      asio::post(io_, [this, p, found = std::move(*found)] {
        beast::get_lowest_layer(ws_).async_connect(
            found, [this, p](error_code e, const tcp::endpoint&) {
              // Keystrokes and their echoes are small writes: none waits for
              // an acknowledgement of the one before.
              error_code ignored;
              if (!e)
                beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
              p->set_value(e);
            });
      });
      if (auto ok = await_op(f, ctx, left(), cut, "connecting"); !ok) return ok;
    }
    if constexpr (std::is_same_v<Next, SecureStream>) {
      if (const auto ec = ws_.next_layer().set_server(host, ip); ec)
        return base::fail("the TLS handshake failed: " + ec.message());
      auto p = std::make_shared<std::promise<error_code>>();
      auto f = p->get_future();
      asio::post(io_, [this, p] {
        ws_.next_layer().async_handshake([p](error_code e) { p->set_value(e); });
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
    const std::string offered = offeredProtocols(protocols);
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
    ws_.write_buffer_bytes(kWriteBuffer);
    // The peer's closing handshake ends a joined terminal's input as it
    // comes, before any write still out meets the closed stream.
    ws_.control_callback([this](websocket::frame_type kind, auto) {
      if (kind == websocket::frame_type::close && join_ && !join_->left) inputEnded();
    });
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
      // A close that came counts, also when the wait for TCP's end was cut.
      if (!ctx.done() && ws_.reason().code != websocket::close_code::none) {
        return base::fail("the relay closed the connection");
      }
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
        f, base::Context::background(), kCloseLimit, [this] { Drop(); }, "closing");
    Drop();
  }

  base::Status Join(Terminal terminal, std::function<void(Ended)> ended) override {
    // Descriptors of its own, so that closing them leaves the caller's alone.
    const auto dup = [](int fd) { return base::Fd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)); };
    base::Fd out = dup(terminal.fd), in = dup(terminal.fd), exited = dup(terminal.exited);
    if (!out || !in || (terminal.exited >= 0 && !exited)) {
      return base::fail("the terminal could not be joined to the relay: " +
                        std::string(std::strerror(errno)));
    }
    terminal.message = std::max<std::size_t>(terminal.message, 1);
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io_, [&] {
      auto& j = join_.emplace(io_, std::move(terminal), std::move(ended));
      j.out.assign(out.release());
      j.in.assign(in.release());
      j.sending.reset(new char[j.t.message]);
      j.pending.reset(new char[j.t.message]);
      if (exited) {
        j.exited.assign(exited.release());
        j.exited.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
          if (ec || join_->left) return;
          join_->draining = true;
          // A wait for output that may never come gives way to the last reads.
          if (join_->waiting) join_->out.cancel();
        });
      }
      checkStuck();
      readOutput();
      readInput();
      done.set_value();
    });
    f.wait();
    return {};
  }

  void Unjoin() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io_, [this, &done] {
      if (!join_ || join_->left) {
        done.set_value();
        return;
      }
      auto& j = *join_;
      j.left = true;
      error_code ignored;
      j.out.close(ignored);
      j.in.close(ignored);
      j.exited.close(ignored);
      // A message already out is written whole (or cut by the stuck check):
      // the writes that follow must not interleave with it.
      if (j.writing) {
        j.unjoined = &done;
      } else {
        j.check.cancel();
        done.set_value();
      }
    });
    f.wait();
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
  // A joined terminal, touched only on the I/O thread. Output is double
  // buffered: one message is being written while the next is read.
  struct Joined {
    Joined(asio::io_context& io, Terminal terminal, std::function<void(Ended)> end)
        : t(std::move(terminal)), ended(std::move(end)), out(io), in(io), exited(io), check(io) {}
    Terminal t;
    std::function<void(Ended)> ended;
    asio::posix::stream_descriptor out, in, exited;
    asio::steady_timer check;
    std::unique_ptr<char[]> sending, pending;
    std::size_t sending_size = 0, pending_size = 0;
    beast::flat_buffer input;
    std::size_t input_at = 0;
    // `sent` counts the messages started, which the stuck check compares.
    std::uint64_t sent = 0, checked = 0;
    int stuck = 0;
    bool writing = false, waiting = false, draining = false, over = false, left = false;
    bool input_over = false;
    std::promise<void>* unjoined = nullptr;
  };

  void end(Ended e) {
    if (!join_->left && join_->ended) join_->ended(e);
  }
  // Told once, whether the close or the read's end comes first.
  void inputEnded() {
    if (!std::exchange(join_->input_over, true)) end(Ended::Input);
  }

  // Reads what the terminal has, sending at once when no message is out;
  // waits for more when there is none, or for the message out when the next
  // one is full.
  void readOutput() {
    auto& j = *join_;
    while (!j.left && !j.over && j.pending_size < j.t.message) {
      const ssize_t n = ::read(j.out.native_handle(), j.pending.get() + j.pending_size,
                               j.t.message - j.pending_size);
      if (n > 0) {
        j.pending_size += static_cast<std::size_t>(n);
        if (!j.writing) sendOutput();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !j.draining) {
        j.waiting = true;
        j.out.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code) {
          join_->waiting = false;
          readOutput();
        });
        return;
      }
      // Closed (nobody holds its other side any more), or read to its end
      // after the process ended.
      j.over = true;
      if (!j.writing) end(Ended::Output);
    }
  }

  void sendOutput() {
    auto& j = *join_;
    std::swap(j.sending, j.pending);
    j.sending_size = std::exchange(j.pending_size, 0);
    j.writing = true;
    ++j.sent;
    ws_.binary(true);
    ws_.async_write(asio::buffer(j.sending.get(), j.sending_size),
                    [this](error_code ec, std::size_t) { outputWritten(ec); });
  }

  void outputWritten(error_code ec) {
    auto& j = *join_;
    j.writing = false;
    if (j.left) {
      j.check.cancel();
      if (j.unjoined) std::exchange(j.unjoined, nullptr)->set_value();
      return;
    }
    if (ec) {
      // The rest of the output has nowhere to go: it stays unread.
      j.over = true;
      j.pending_size = 0;
      end(Ended::Broken);
      return;
    }
    if (j.pending_size > 0) {
      sendOutput();
    } else if (j.over) {
      end(Ended::Output);
      return;
    }
    if (!j.waiting) readOutput();
  }

  // A message out for more than 30 s drops the connection, which ends its
  // write; checked every 10 s, so it is cut between 30 s and 40 s.
  void checkStuck() {
    auto& j = *join_;
    j.check.expires_after(kStuckCheck);
    j.check.async_wait([this](error_code ec) {
      auto& j = *join_;
      if (ec || (j.left && !j.writing)) return;
      j.stuck = j.writing && j.sent == j.checked ? j.stuck + 1 : 0;
      j.checked = j.sent;
      if (j.stuck * kStuckCheck >= kWriteLimit) {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      }
      checkStuck();
    });
  }

  void readInput() {
    auto& j = *join_;
    j.input.clear();
    j.input_at = 0;
    ws_.async_read(j.input, [this](error_code ec, std::size_t) {
      // After Unjoin only the closing handshake ends this read.
      if (join_->left) return;
      if (ec) return inputEnded();
      if (!ws_.got_binary()) {
        const auto data = join_->input.cdata();
        if (join_->t.text) {
          join_->t.text(std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        return readInput();
      }
      writeInput();
    });
  }

  // The message in, written to the terminal whole before the next is read.
  void writeInput() {
    auto& j = *join_;
    const auto data = j.input.cdata();
    const char* bytes = static_cast<const char*>(data.data());
    while (j.input_at < data.size()) {
      const ssize_t n = ::write(j.in.native_handle(), bytes + j.input_at, data.size() - j.input_at);
      if (n > 0) {
        j.input_at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        j.in.async_wait(asio::posix::descriptor_base::wait_write, [this](error_code ec) {
          if (join_->left) return;
          if (ec) return inputEnded();
          writeInput();
        });
        return;
      }
      return inputEnded();
    }
    readInput();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::mutex read_mu_, write_mu_;
  std::optional<Joined> join_;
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
  HeaderFields sent = headers;
  sent.emplace_back("Host", host);
  sent.emplace_back("Sec-WebSocket-Protocol", offeredProtocols(protocols));
  if (!requestTarget(target)) return base::fail("the request's target cannot be sent");
  if (headerRefusal(sent) != 0) return base::fail("the request's header fields cannot be sent");
  auto ws = std::make_unique<Ws<UnixStream>>();
  ws->start();
  auto ok =
      ws->handshakeUnix(ctx, path, host, target, headers, protocols, limit, read_limit, chosen);
  return opened(std::move(ws), ok);
}

int headerRefusal(const HeaderFields& headers) {
  const auto control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7f;
    });
  };
  std::size_t size = 0;
  for (const auto& [name, value] : headers) {
    // "Name: value" and its line break.
    size += name.size() + value.size() + 4;
    if (size > kHeaderSection) return 431;
  }
  // A token: letters, digits and "!#$%&'*+-.^_`|~", at least one.
  const auto token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
  };
  for (const auto& [name, value] : headers) {
    if (!token(name) || control(value)) return 400;
  }
  return 0;
}

bool requestTarget(std::string_view target) {
  return target.starts_with('/') && std::all_of(target.begin(), target.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b > 0x20 && b < 0x7f && c != '#';
         });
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
  const base::Scheme scheme = base::scheme_of(u);
  if (scheme != base::Scheme::ws && scheme != base::Scheme::wss) {
    return base::fail("not a WebSocket address");
  }
  const bool tls = scheme == base::Scheme::wss;
  const bool ip = u.host_type() != boost::urls::host_type::name;
  const std::string host = u.host_address();
  const std::string port =
      u.has_port() && !u.port().empty() ? std::string(u.port()) : (tls ? "443" : "80");
  const std::string host_header(u.encoded_host_and_port());
  const std::string resource(u.encoded_resource());
  if (!tls) {
    auto ws = std::make_unique<Ws<PlainStream>>();
    ws->start();
    auto ok = ws->handshake(ctx, host, ip, port, host_header, resource, token, limit, read_limit);
    return opened(std::move(ws), ok);
  }
  auto context = link::ClientTLS();
  if (!context) return base::fail(context.error());
  auto ws = std::make_unique<Ws<SecureStream>>(*context);
  ws->start();
  auto ok = ws->handshake(ctx, host, ip, port, host_header, resource, token, limit, read_limit);
  return opened(std::move(ws), ok);
}

}  // namespace tarnwick::access
