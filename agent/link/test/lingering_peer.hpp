// A WebSocket server on loopback that ends the WebSocket and keeps its TCP
// connection open after it, as a relay or the service may. It takes one
// connection; when asked, it plays a session relay's opening (the
// announcement answered {"ok":true}, then the agent's {"ready":true}); then
// it sends a close of its own, answers the agent's, or stays silent, and from
// there only reads on, noting the agent's close and whether the agent ended
// TCP. It never closes first.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::link::testing {

class LingeringPeer {
 public:
  enum class Ends {
    Itself,     // sends its close (1000) as soon as the opening is done
    Answering,  // answers the agent's close with its own
    Silent,     // answers nothing
  };
  struct Seen {
    bool opened = false;  // the opening went as the peer plays it
    bool closed = false;  // the agent's close came
    std::uint16_t code = 0;
    std::string reason;
    bool tcp_ended = false;  // the agent ended TCP
  };

  LingeringPeer(Ends ends, bool session) : ends_(ends), session_(session) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LingeringPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  LingeringPeer(const LingeringPeer&) = delete;
  LingeringPeer& operator=(const LingeringPeer&) = delete;

  std::string server() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/device/relay"; }

  // What was seen once the agent ended TCP, or once `timeout` passed.
  Seen wait_tcp_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seen_.tcp_ended; });
    return seen_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  int port() const { return acceptor_.local_endpoint().port(); }

  // The next frame's opcode and payload (unmasked), or nothing at TCP's end.
  std::optional<std::pair<int, std::string>> frame(int fd) {
    const auto need = [&](std::size_t n) {
      while (buffer_.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
          if (stopping_) return false;
          continue;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
      return true;
    };
    if (!need(2)) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    std::size_t at = 2;
    std::uint64_t len = byte(1) & 0x7f;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (!need(at + extra + 4)) return std::nullopt;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = len << 8 | byte(at + i);
      at += extra;
    }
    const std::size_t mask = at;
    at += 4;  // every frame from a client is masked
    if (!need(at + len)) return std::nullopt;
    std::string payload = buffer_.substr(at, len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[mask + i % 4];
    const int opcode = byte(0) & 0x0f;
    buffer_.erase(0, at + len);
    return std::pair{opcode, std::move(payload)};
  }

  static bool send(int fd, int opcode, const std::string& payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>(payload.size());  // short frames only
    out += payload;
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  static std::string closing(std::uint16_t code, const std::string& reason) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
  }

  void note(const std::function<void(Seen&)>& change) {
    std::lock_guard lock(mu_);
    change(seen_);
    cv_.notify_all();
  }

  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    {
      // Beast answers the opening handshake; every frame after it is raw.
      boost::beast::websocket::stream<tcp::socket&> ws(socket);
      ws.accept(ec);
      if (ec) return;
    }
    const int fd = socket.native_handle();
    bool opened = true;
    const auto text = [](const auto& m, const char* key) {
      return m && m->first == 1 && m->second.find(key) != std::string::npos;
    };
    if (session_) {
      opened = text(frame(fd), "\"session\"") && send(fd, 1, R"({"ok":true})");
      // Terminal output may come with it; the opening ends at "ready".
      std::optional<std::pair<int, std::string>> m;
      while (opened && (m = frame(fd)) && !text(m, "\"ready\"")) {
      }
      opened = opened && m.has_value();
    }
    note([&](Seen& s) { s.opened = opened; });
    if (ends_ == Ends::Itself) send(fd, 8, closing(1000, "bye"));
    while (auto m = frame(fd)) {
      if (m->first != 8) continue;
      const std::string& p = m->second;
      note([&](Seen& s) {
        s.closed = true;
        if (p.size() >= 2) {
          s.code = static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                                              static_cast<unsigned char>(p[1]));
          s.reason = p.substr(2);
        }
      });
      if (ends_ == Ends::Answering) send(fd, 8, closing(1000, ""));
    }
    std::unique_lock lock(mu_);
    if (!stopping_) seen_.tcp_ended = true;
    cv_.notify_all();
    // The connection stays as the agent left it until the peer goes.
    cv_.wait(lock, [&] { return stopping_.load(); });
  }

  const Ends ends_;
  const bool session_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string buffer_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  std::thread thread_;
};

}  // namespace tarnwick::link::testing
