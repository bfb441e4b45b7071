// Handlers for connections that leave HTTP after an upgrade request, such as
// the device WebSocket on the same port as the HTTP API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct UpgradeHandler {
  // Gets the stream and the upgrade request (for websocket::stream::async_accept)
  // together with its parsed form; owns the connection from then on.
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, UpgradeRequest,
                                             const Request&)>
      run;
};

}  // namespace tarnwick::testing::standin
