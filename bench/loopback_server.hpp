// A minimal HTTP/1.1 server on Boost.Asio for the loopback scenarios: one
// thread, kept-alive connections, each request's headers (and a body of
// Content-Length bytes) read and answered with the bytes `answer` gives. It
// parses nothing else: as a floor, it does the least any server must.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::bench {

class LoopbackServer {
 public:
  // The whole answer (status line, headers, body) to one request, given its
  // headers and body.
  using Answer = std::function<std::string(std::string_view head, std::string_view body)>;

  explicit LoopbackServer(Answer answer)
      : answer_(std::move(answer)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
  }
  ~LoopbackServer() { stop(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Serves on a thread of its own until stop().
  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  // Serves on this thread until stop() from another.
  void run() { io_.run(); }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(boost::asio::ip::tcp::socket s, const Answer& a) : socket(std::move(s)), answer(a) {}
    boost::asio::ip::tcp::socket socket;
    const Answer& answer;
    std::string in, out;

    void read() {
      boost::asio::async_read_until(
          socket, boost::asio::dynamic_buffer(in), "\r\n\r\n",
          [self = shared_from_this()](boost::system::error_code ec, std::size_t head) {
            if (ec) return;
            self->body(head);
          });
    }
    void body(std::size_t head) {
      std::size_t length = 0;
      const std::string_view h(in.data(), head);
      for (const std::string_view name : {"Content-Length: ", "content-length: "}) {
        if (const auto at = h.find(name); at != h.npos) {
          length = std::strtoul(in.c_str() + at + name.size(), nullptr, 10);
        }
      }
      const std::size_t whole = head + length;
      if (in.size() >= whole) {
        respond(head, length);
        return;
      }
      boost::asio::async_read(
          socket, boost::asio::dynamic_buffer(in), boost::asio::transfer_exactly(whole - in.size()),
          [self = shared_from_this(), head, length](boost::system::error_code ec, std::size_t) {
            if (!ec) self->respond(head, length);
          });
    }
    void respond(std::size_t head, std::size_t length) {
      out = answer(std::string_view(in.data(), head), std::string_view(in.data() + head, length));
      in.erase(0, head + length);
      boost::asio::async_write(
          socket, boost::asio::buffer(out),
          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (!ec) self->read();
          });
    }
  };

  void accept() {
    acceptor_.async_accept(
        [this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
          if (ec) return;
          std::make_shared<Conn>(std::move(socket), answer_)->read();
          accept();
        });
  }

  Answer answer_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace tarnwick::bench
