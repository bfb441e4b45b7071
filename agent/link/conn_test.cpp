// The connection's write limits against a real WebSocket server on loopback
// that takes the upgrade and then reads nothing: a write that cannot finish
// ends at its own limit or with its context, and the one timer every write
// shares is neither late for a shorter limit nor early for a later write.
// And against one that ends the WebSocket and keeps TCP open: the agent's
// end of the connection comes all the same.
#include "agent/link/detail/conn.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "agent/link/test/lingering_peer.hpp"
#include "base/async.hpp"

namespace tarnwick::link {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes one WebSocket upgrade, then holds the connection unread until it is
// destroyed.
class DeafServer {
 public:
  DeafServer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      // Small buffers fill after a few writes.
      const int small = 64 << 10;
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) return;
      release_.get_future().wait();
    });
  }
  ~DeafServer() {
    release_.set_value();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/socket";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::promise<void> release_;
  std::thread thread_;
};

struct Outcome {
  std::string error;       // empty: every write went out
  Clock::duration last{};  // how long the failed write took
};

// On a fresh connection: a first write under `first` limit, a pause, then
// 1 MiB writes under `limit` until one fails (64 at most).
base::async::Task<Outcome> stall(std::string url, Clock::duration first, Clock::duration pause,
                                 Clock::duration limit, base::Context ctx) {
  const auto strand = co_await asio::this_coro::executor;
  auto conn = co_await Dial(strand, base::Context::background(), url, {10s, 1 << 20});
  if (!conn) co_return Outcome{"dial: " + conn.error().message()};
  if (auto sent = co_await (*conn)->write(base::Context::background(), "hello", first); !sent) {
    co_return Outcome{"first: " + sent.error().message()};
  }
  if (pause > 0s) {
    asio::steady_timer timer(strand, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    const auto began = Clock::now();
    auto sent = co_await (*conn)->write(ctx, big, limit);
    if (!sent) co_return Outcome{sent.error().message(), Clock::now() - began};
  }
  co_return Outcome{};
}

TEST(ConnWrites, AWriteThatCannotFinishEndsAtItsOwnLimitOrWithItsContext) {
  base::async::Runtime runtime(1, 1);
  struct Case {
    std::string name;
    Clock::duration first, pause, limit;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"its limit", 300ms, 0s, 300ms, false, "sending to the server took longer than 300ms"},
      // The timer armed for the first write's 30 s is brought forward.
      {"shorter than an earlier write's", 30s, 0s, 300ms, false,
       "sending to the server took longer than 300ms"},
      // The timer armed for the first write's limit fires during this one,
      // which goes on to its own.
      {"longer than an earlier write's", 300ms, 0s, 600ms, false,
       "sending to the server took longer than 600ms"},
      // The timer armed for the first write fires during the pause, with no
      // write out, and must not cut the later one early.
      {"after an earlier limit passed", 200ms, 400ms, 600ms, false,
       "sending to the server took longer than 600ms"},
      {"its context", 300ms, 0s, 30s, true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeafServer server;
    const auto ctx = base::Context::background().with_cancel();
    auto done =
        asio::co_spawn(asio::make_strand(runtime.executor()),
                       stall(server.url(), c.first, c.pause, c.limit, ctx), asio::use_future);
    if (c.cancel) {
      ASSERT_EQ(done.wait_for(500ms), std::future_status::timeout) << "the writes stalled";
      ctx.cancel();
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    const auto got = done.get();
    EXPECT_EQ(got.error, c.error);
    if (!c.cancel) {
      EXPECT_GE(got.last, c.limit) << "cut before its limit";
    }
  }
}

// The connection's end on a fresh connection: the agent's own close, or a
// read until the server's; the read's error, or "" when it closed.
base::async::Task<std::string> end_of(std::string url, bool agent_closes) {
  const auto strand = co_await asio::this_coro::executor;
  auto conn = co_await Dial(strand, base::Context::background(), url, {10s, 1 << 20});
  if (!conn) co_return "dial: " + conn.error().message();
  if (agent_closes) {
    // Far longer than the wait for TCP's end: only that wait may end it.
    co_await (*conn)->close(1000, "agent stopping", 60s);
    co_return "";
  }
  auto read = co_await (*conn)->read();
  if (read) co_return "read a message: " + *read;
  co_return read.error().message();
}

// A service that ends the WebSocket and keeps its TCP connection open after
// it: the agent's read, or its close, ends long before the heartbeat would
// cut it, and the agent ends TCP itself.
TEST(ConnClose, AClosedWebSocketEndsThoughTheServiceKeepsTCPOpen) {
  base::async::Runtime runtime(1, 1);
  using testing::LingeringPeer;
  struct Case {
    std::string name;
    LingeringPeer::Ends ends;
    bool agent_closes;
    std::string error;   // of the read
    std::string reason;  // of the agent's close
  };
  const Case cases[] = {
      {"the service closes while the agent reads", LingeringPeer::Ends::Itself, false,
       R"(the server closed the connection (1000 "bye"))", ""},
      {"the agent closes and the service answers", LingeringPeer::Ends::Answering, true, "",
       "agent stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LingeringPeer peer(c.ends, false);
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               end_of(peer.url(), c.agent_closes), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready)
        << "the end waited for the service to end TCP";
    EXPECT_EQ(done.get(), c.error);
    const auto seen = peer.wait_tcp_end(20s);
    EXPECT_TRUE(seen.opened);
    EXPECT_TRUE(seen.closed) << "the agent's close goes out";
    EXPECT_EQ(seen.code, 1000);
    EXPECT_EQ(seen.reason, c.reason);
    EXPECT_TRUE(seen.tcp_ended) << "the agent ends TCP when the service does not";
  }
}

}  // namespace
}  // namespace tarnwick::link
