// The TLS client stream against a real TLS server (OpenSSL's, through Asio)
// on loopback: WebSocket messages across record sizes with a read pending
// under every write, both ways of closing, a cut connection, and refusals.
#include "agent/link/tls.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "testing/standin/test_authority.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What the server does with each connection it accepts.
enum class Serve { Echo, CloseAfterOne, CutAfterOne, PlainText };

// One server thread on 127.0.0.1, taking connections until it is destroyed.
class Server {
 public:
  Server(const testing::standin::TlsOptions& cert, Serve mode)
      : tls_(asio::ssl::context::tls_server), serve_(mode) {
    tls_.use_certificate_chain(asio::buffer(cert.certificate_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        // A client that stalls fails its test rather than hanging it.
        const timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        serve(std::move(socket));
      }
    });
  }
  ~Server() {
    // Wakes the blocked accept; then the thread ends.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // How the last session ended, as the server saw it.
  std::string ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void serve(tcp::socket socket) {
    if (serve_ == Serve::PlainText) {
      error_code ignored;
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ignored);
      return;
    }
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
    error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      ws.binary(ws.got_binary());
      ws.write(buffer.data(), ec);
      buffer.consume(buffer.size());
      if (serve_ == Serve::CloseAfterOne) ws.close(websocket::close_code::going_away, ec);
      if (serve_ == Serve::CutAfterOne) ws.next_layer().next_layer().close(ec);
      if (serve_ != Serve::Echo) break;
    }
    std::lock_guard lock(mu_);
    ended_ = ec == websocket::error::closed ? "closed" : ec.message();
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  Serve serve_;
  std::thread thread_;
  std::mutex mu_;
  std::string ended_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::standin::TestAuthority::create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::make_unique<testing::standin::TestAuthority>(std::move(*ca));
    auto cert = ca_->issue("server", {"127.0.0.1", "localhost"});
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    // The test authority alone, without the system's.
    auto config = std::make_shared<TlsConfig>();
    ASSERT_TRUE(config->load({{ca_->ca_file()}, {empty_.path()}}));
    config_ = std::move(config);
  }

  using Client = websocket::stream<TlsStream>;

  // Runs `io_` until `f` is ready; false when it is not within 10 s.
  template <class T>
  bool wait(std::future<T>& f) {
    for (int i = 0; i < 1000; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    }
    return false;
  }

  // The TLS handshake with `host` on `port` (empty: the stream is told no
  // server), then the WebSocket upgrade.
  error_code open(Client& ws, const std::string& port, const std::string& host = "127.0.0.1") {
    tcp::resolver resolver(io_);
    error_code ec;
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", port), ec);
    if (ec) return ec;
    if (!host.empty()) ec = ws.next_layer().set_server(host, host == "127.0.0.1");
    if (ec) return ec;
    std::promise<error_code> shook;
    auto f = shook.get_future();
    ws.next_layer().async_handshake([&](error_code e) {
      if (e) return shook.set_value(e);
      ws.async_handshake(host, "/", [&](error_code e2) { shook.set_value(e2); });
    });
    if (!wait(f)) return asio::error::timed_out;
    return f.get();
  }

  testing::TempDir dir_, empty_;
  std::unique_ptr<testing::standin::TestAuthority> ca_;
  testing::standin::TlsOptions cert_;
  std::shared_ptr<const TlsConfig> config_;
  asio::io_context io_;
};

TEST_F(TlsStreamTest, MessagesOfEverySizeComeBackWholeWithAReadPendingUnderEachWrite) {
  Server server(cert_, Serve::Echo);
  Client ws(io_, config_);
  ASSERT_FALSE(open(ws, server.port()));
  ws.binary(true);
  std::mt19937 random(7);
  // Record boundaries fall at 16 KiB; a WebSocket frame's header and payload
  // go out together.
  for (const std::size_t size : {1u, 125u, 16383u, 16384u, 16385u, 70000u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::string sent(size, '\0');
    for (auto& c : sent) c = static_cast<char>(random());
    beast::flat_buffer got;
    std::promise<error_code> read, written;
    auto r = read.get_future(), w = written.get_future();
    ws.async_read(got, [&](error_code ec, std::size_t) { read.set_value(ec); });
    ws.async_write(asio::buffer(sent), [&](error_code ec, std::size_t) { written.set_value(ec); });
    ASSERT_TRUE(wait(w));
    ASSERT_TRUE(wait(r));
    EXPECT_FALSE(w.get());
    EXPECT_FALSE(r.get());
    EXPECT_TRUE(beast::buffers_to_string(got.data()) == sent) << "the echo differs";
  }
  std::promise<error_code> closed;
  auto c = closed.get_future();
  ws.async_close(websocket::close_code::normal, [&](error_code ec) { closed.set_value(ec); });
  ASSERT_TRUE(wait(c));
  EXPECT_FALSE(c.get()) << "the client's close";
  // The server read the close frame and its TLS session's end.
  for (int i = 0; i < 500 && server.ended().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.ended(), "closed");
}

TEST_F(TlsStreamTest, TheServersCloseOrACutEndsAPendingRead) {
  struct Case {
    Serve serve;
    std::function<bool(const error_code&)> expected;
  };
  const Case cases[] = {
      {Serve::CloseAfterOne, [](const error_code& ec) { return ec == websocket::error::closed; }},
      {Serve::CutAfterOne,
       [](const error_code& ec) { return ec && ec != websocket::error::closed; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.serve));
    Server server(cert_, c.serve);
    Client ws(io_, config_);
    ASSERT_FALSE(open(ws, server.port()));
    beast::flat_buffer got;
    std::promise<error_code> first, written;
    auto f = first.get_future(), w = written.get_future();
    ws.async_write(asio::buffer(std::string("hello")),
                   [&](error_code ec, std::size_t) { written.set_value(ec); });
    ws.async_read(got, [&](error_code ec, std::size_t) { first.set_value(ec); });
    ASSERT_TRUE(wait(w));
    ASSERT_TRUE(wait(f));
    EXPECT_FALSE(f.get());
    EXPECT_EQ(beast::buffers_to_string(got.data()), "hello");
    std::promise<error_code> second;
    auto s = second.get_future();
    ws.async_read(got, [&](error_code ec, std::size_t) { second.set_value(ec); });
    ASSERT_TRUE(wait(s));
    const error_code ec = s.get();
    EXPECT_TRUE(c.expected(ec)) << ec.message();
  }
}

TEST_F(TlsStreamTest, AHandshakeThatCannotBeTrustedFailsAndSaysWhy) {
  auto other = ca_->issue("other", {"other.example"});
  ASSERT_TRUE(other) << other.error().message();
  const testing::TempDir elsewhere;
  auto stranger = testing::standin::TestAuthority::create(elsewhere.path());
  ASSERT_TRUE(stranger) << stranger.error().message();
  auto untrusted = stranger->issue("untrusted", {"127.0.0.1"});
  ASSERT_TRUE(untrusted) << untrusted.error().message();
  struct Case {
    const char* what;
    testing::standin::TlsOptions cert;
    Serve serve;
    std::string host;
    std::string says;
  };
  const Case cases[] = {
      {"another name, dialled by address", *other, Serve::Echo, "127.0.0.1",
       "certificate verify failed (the certificate Common Name (CN) does not match"},
      {"another name, dialled by name", *other, Serve::Echo, "localhost",
       "certificate verify failed (the certificate Common Name (CN) does not match"},
      {"an authority not trusted", *untrusted, Serve::Echo, "127.0.0.1",
       "certificate verify failed (the certificate is not correctly signed by the trusted CA"},
      {"a server that speaks no TLS", cert_, Serve::PlainText, "127.0.0.1", "SSL - "},
      {"no server named to the stream", cert_, Serve::Echo, "",
       "certificate verify failed (the certificate Common Name (CN) does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.cert, c.serve);
    Client ws(io_, config_);
    const error_code ec = open(ws, server.port(), c.host);
    ASSERT_TRUE(ec);
    EXPECT_TRUE(ec.message().starts_with(c.says)) << ec.message();
  }
  // No authority at all.
  auto none = std::make_shared<TlsConfig>();
  ASSERT_TRUE(none->load({{}, {empty_.path()}}));
  Server server(cert_, Serve::Echo);
  Client ws(io_, none);
  EXPECT_EQ(open(ws, server.port()).message(),
            "certificate verify failed (no certificate authority is trusted)");
}

// A chain is trusted when it ends at a self-signed authority trusted here, as
// OpenSSL's tools (and libcurl) end it: the server's own certificate, or the
// intermediate authority that signed it, trusted alone, is not enough.
TEST_F(TlsStreamTest, TrustEndsAtASelfSignedAuthority) {
  auto mid = ca_->intermediate("intermediate");
  ASSERT_TRUE(mid) << mid.error().message();
  auto leaf = mid->issue("leaf", {"127.0.0.1"});
  ASSERT_TRUE(leaf) << leaf.error().message();
  const std::string leaf_file = dir_ / "leaf.pem";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool trusted;
  };
  const Case cases[] = {
      {"the root authority", {ca_->ca_file()}, true},
      {"the server's certificate and the root", {leaf_file, ca_->ca_file()}, true},
      {"the intermediate and the root", {mid->ca_file(), ca_->ca_file()}, true},
      {"the server's own certificate alone", {leaf_file}, false},
      {"the intermediate authority alone", {mid->ca_file()}, false},
      {"the server's certificate and the intermediate", {leaf_file, mid->ca_file()}, false},
  };
  Server server(*leaf, Serve::Echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = std::make_shared<TlsConfig>();
    ASSERT_TRUE(config->load({c.files, {empty_.path()}}));
    Client ws(io_, config);
    const error_code ec = open(ws, server.port());
    if (c.trusted) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_TRUE(ec.message().starts_with("certificate verify failed (")) << ec.message();
    }
  }
}

}  // namespace
}  // namespace tarnwick::link
