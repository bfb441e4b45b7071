// Connections that leave HTTP after an upgrade request, such as the device
// WebSocket on the same port as the HTTP API. The WebSocket hides whether TLS
// carries it, so the code behind it is written once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

// A connection whose request asked for a WebSocket. Every call is made from
// executor(), the connection's strand; one read and one write (or close) may
// be under way at the same time.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  virtual boost::asio::any_io_executor executor() = 0;

  // Answers the upgrade request with plain HTTP instead, then closes.
  virtual boost::asio::awaitable<void> refuse(const Response& response) = 0;
  // Completes the handshake; messages over `read_limit` bytes end the
  // connection.
  virtual boost::asio::awaitable<boost::system::error_code> accept(std::size_t read_limit) = 0;

  struct Message {
    boost::system::error_code error;
    std::string data;
    bool binary = false;
  };
  virtual boost::asio::awaitable<Message> read() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view data,
                                                                  bool binary) = 0;
  // Sends a close frame and waits for the peer's (read() then ends).
  virtual boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code,
                                                                  std::string_view reason) = 0;
  // Cuts the TCP connection at once, without a closing handshake.
  virtual void cut() = 0;
};

struct UpgradeHandler {
  // Owns the connection from here on; `request` lives until it returns.
  std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocket>, const Request& request)>
      run;
};

}  // namespace tarnwick::testing::standin
