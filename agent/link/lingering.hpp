// A WebSocket's end bounded: the closing handshake, and the peer's end of TCP
// after it, are waited for kCloseLimit at most.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <utility>

namespace tarnwick::link {

inline constexpr std::chrono::seconds kCloseLimit{5};

// A stream whose end after the closing handshake is bounded. A client waits
// for the server to end TCP first; a peer that keeps the connection open
// would hold the read or the close that waits on it for good, and with it
// the connection's user.
template <class Base>
class Lingering : public Base {
 public:
  using Base::Base;
  boost::asio::steady_timer linger{this->get_executor()};
};

// Found by the WebSocket stream for its teardown: the stream's own, cut
// short once kCloseLimit has passed.
template <class Base, class Handler>
void async_teardown(boost::beast::role_type role, Lingering<Base>& stream, Handler&& handler) {
  stream.linger.expires_after(kCloseLimit);
  stream.linger.async_wait([&stream](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().close(ignored);
  });
  using boost::beast::websocket::async_teardown;
  async_teardown(
      role, static_cast<Base&>(stream),
      [&stream, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
        stream.linger.cancel();
        std::move(h)(ec);
      });
}

}  // namespace tarnwick::link
