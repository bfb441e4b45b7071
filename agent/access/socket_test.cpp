// The relay's WebSocket against a relay on loopback that ends the WebSocket
// and keeps its TCP connection open: a read waiting on it ends, and so does
// the agent's own close, and the agent then ends TCP itself.
#include "agent/access/socket.hpp"

#include <gtest/gtest.h>

#include "agent/link/test/lingering_peer.hpp"

namespace tarnwick::access {
namespace {

using namespace std::chrono_literals;
using link::testing::LingeringPeer;

TEST(RelaySocket, AClosedWebSocketEndsThoughTheRelayKeepsTCPOpen) {
  struct Case {
    const char* name;
    LingeringPeer::Ends ends;
    bool agent_closes;
    std::string reason;  // of the agent's close
  };
  const Case cases[] = {
      {"the relay closes while the agent reads", LingeringPeer::Ends::Itself, false, ""},
      {"the agent closes and the relay answers", LingeringPeer::Ends::Answering, true,
       "the session is over"},
      {"the agent closes and the relay is silent", LingeringPeer::Ends::Silent, true,
       "the session is over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LingeringPeer relay(c.ends, false);
    auto socket = Socket::Open(base::Context::background(), relay.url(), "twd_token", 20s, 1 << 20);
    ASSERT_TRUE(socket) << socket.error().message();
    if (c.agent_closes) {
      (*socket)->Close(1000, "the session is over");
    } else {
      // Far longer than the wait for TCP's end: only that wait may end it.
      auto read = (*socket)->Read(base::Context::background(), 30s);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "the relay closed the connection");
    }
    const auto seen = relay.wait_tcp_end(30s);
    EXPECT_TRUE(seen.opened);
    EXPECT_TRUE(seen.closed) << "the agent's close goes out";
    EXPECT_EQ(seen.code, 1000);
    EXPECT_EQ(seen.reason, c.reason);
    EXPECT_TRUE(seen.tcp_ended) << "the agent ends TCP when the relay does not";
  }
}

}  // namespace
}  // namespace tarnwick::access
