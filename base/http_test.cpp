#include "base/http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/http_async.hpp"
#include "base/text.hpp"
#include "base/trust.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::base::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets or unsets environment variables and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A count that handlers and tests wait on; release() ends every wait.
class Signal {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void set(int n) {
    std::lock_guard lock(mu_);
    count_ = n;
    cv_.notify_all();
  }
  // True when the count reached n; false when released or after 30 s.
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return count_ >= n || released_; });
    return count_ >= n;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  bool released_ = false;
};

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
  int port = 0;  // the client's end of the connection
};

// A loopback HTTP server on its own thread, recording what reaches it.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                      std::string scheme = "http")
      : owned_(std::move(server)), http(*owned_), scheme_(std::move(scheme)) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

 private:
  std::unique_ptr<httplib::Server> owned_;

 public:
  httplib::Server& http;
  Signal arrived;  // requests that reached a holding handler
  Signal hold;     // never counts up: holding handlers wait for release
  Signal acks;     // pieces of /stream the client has taken

  ~TestServer() {
    arrived.release();
    hold.release();
    acks.release();
    if (thread_.joinable()) {
      http.stop();
      thread_.join();
    }
  }

  void start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::yield();
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path);
  }
  int port() const { return port_; }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's proxy settings must not reroute loopback traffic.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.unset(name);
    }
    auto& h = server_.http;
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content(req.method + ":" + std::string(req.body.substr(0, 64)), "text/plain");
    };
    h.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo);
    h.Delete("/echo", echo).Options("/echo", echo);
    h.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.status = 302;
      res.set_header("Location", "/target");
    });
    h.Get("/target",
          [this](const httplib::Request& req, httplib::Response&) { server_.record(req); });
    h.Get("/hold", [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      server_.arrived.add();
      server_.hold.wait_for(INT_MAX);
      res.set_content("late", "text/plain");
    });
    h.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("start", 5);
        server_.hold.wait_for(INT_MAX);
        return false;
      });
    });
    // Each piece goes out only once the client has taken the one before: the
    // client must hand bytes over as they arrive.
    h.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      auto next = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [this, next](size_t, httplib::DataSink& sink) {
        if (*next == static_cast<int>(kPieces.size())) {
          sink.done();
          return true;
        }
        const auto piece = kPieces[*next];
        if (!sink.write(piece.data(), piece.size())) return false;
        ++*next;
        return server_.acks.wait_for(*next);
      });
    });
    h.Get("/bulk", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
        if (++*sent > 256) {
          sink.done();
          return true;
        }
        const std::string block(16 * 1024, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    // Promises 100 bytes, sends 10, then drops the connection.
    h.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    server_.start();
  }

  static constexpr std::array<std::string_view, 3> kPieces = {"alpha|", "beta|", "gamma|"};

  // Tells the streaming server how many whole pieces have arrived, so that it
  // sends the next one.
  void ack(const std::string& received) {
    int complete = 0;
    std::size_t len = 0;
    for (auto piece : kPieces) {
      len += piece.size();
      if (received.size() >= len) ++complete;
    }
    server_.acks.set(complete);
  }

  ScopedEnv env_;
  TestServer server_;
  Context ctx_ = Context::background();
};

std::string prefix(std::string_view op, const std::string& url) {
  return fmt::format("{} {}: ", op, quote(url));
}

// libcurl and what it brings are mapped only once a request is made.
TEST_F(HttpTest, LibcurlIsLoadedByTheFirstRequest) {
  const Client client;
  EXPECT_FALSE(testing::maps_library("libcurl.so"));
  auto res = client.send(ctx_, Request{.url = server_.url("/echo")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(testing::maps_library("libcurl.so"));
}

TEST_F(HttpTest, MethodsCarryHeadersAndBodiesAndTheReplyComesBack) {
  const std::string big(2 * 1024 * 1024, 'b');  // large enough for curl to want 100-continue
  struct Case {
    std::string method, body;
    std::vector<Header> headers;
    std::optional<std::string> content_type;  // what the server should see
  };
  const std::vector<Case> cases = {
      {"POST",
       R"({"a":1})",
       {{"Content-Type", "application/json"}, {"X-Token", "abc"}},
       "application/json"},
      {"POST", big, {{"Expect", "100-continue"}}, std::nullopt},
      {"PUT", "raw bytes", {}, std::nullopt},
      {"PATCH", "", {}, std::nullopt},
      {"DELETE", "", {}, std::nullopt},
      {"OPTIONS", "", {}, std::nullopt},
      {"GET", "", {{"Accept", "text/plain"}}, std::nullopt},
  };
  const Client client(Options{.user_agent = "tarnwick-test/1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    const auto before = server_.seen().size();
    auto res = client.send(
        ctx_,
        Request{
            .method = c.method, .url = server_.url("/echo"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, c.method + ":" + c.body.substr(0, 64));
    EXPECT_EQ(res->header("x-REPLY"), "yes");
    EXPECT_EQ(res->header("set-cookie"), "a=1");
    EXPECT_EQ(res->header("X-Missing"), std::nullopt);
    std::vector<std::string> cookies;
    bool name_as_sent = false;
    for (const auto& hd : res->headers) {
      if (hd.name == "Set-Cookie") cookies.push_back(hd.value);
      if (hd.name == "X-Reply") name_as_sent = true;
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_TRUE(name_as_sent);

    const auto seen = server_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_FALSE(s.headers.count("Expect"));
    EXPECT_EQ(s.headers.count("User-Agent") ? s.headers.find("User-Agent")->second : "",
              "tarnwick-test/1");
    const auto ct = s.headers.find("Content-Type");
    EXPECT_EQ(ct == s.headers.end() ? std::nullopt : std::optional(ct->second), c.content_type);
    for (const auto& hd : c.headers) {
      if (hd.name == "Expect") continue;  // dropped on purpose
      const auto it = s.headers.find(hd.name);
      ASSERT_NE(it, s.headers.end()) << hd.name;
      EXPECT_EQ(it->second, hd.value);
    }
  }
}

TEST_F(HttpTest, StreamedBodiesGoOutWhole) {
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  const Client client;
  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    std::size_t at = 0;
    Request q{.method = method, .url = server_.url("/echo")};
    q.body_size = big.size();
    q.read_body = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
      const std::size_t n = std::min(room, big.size() - at);
      std::copy_n(big.data() + at, n, into);
      at += n;
      return n;
    };
    auto res = client.send(ctx_, q);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, method + ":" + big.substr(0, 64));
    EXPECT_EQ(server_.seen().back().body, big);
  }
  // A reader that fails, or ends early, fails the request.
  for (const bool fails : {true, false}) {
    Request q{.method = "PUT", .url = server_.url("/echo")};
    q.body_size = 100;
    int calls = 0;
    q.read_body = [&](char* into, std::size_t) -> std::optional<std::size_t> {
      if (fails) return std::nullopt;
      into[0] = 'x';
      return calls++ == 0 ? 1 : 0;  // one byte of the hundred
    };
    EXPECT_FALSE(client.send(ctx_, q)) << fails;
  }
}

TEST_F(HttpTest, HeadGetsHeadersOnlyAndNoUserAgentUnlessConfigured) {
  auto res = Client().send(ctx_, Request{.method = "HEAD", .url = server_.url("/echo")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "");
  EXPECT_TRUE(res->header("Content-Length"));
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_FALSE(seen[0].headers.count("User-Agent"));
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  auto res = Client().send(ctx_, Request{.url = server_.url("/moved")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("Location"), "/target");
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/moved");
}

TEST_F(HttpTest, BodyIsStreamedAsItArrives) {
  std::optional<int> headers_status;
  std::string received;
  int calls = 0;
  bool body_before_headers = false;
  Request req{.url = server_.url("/stream")};
  req.on_headers = [&](const Response& r) {
    EXPECT_FALSE(headers_status) << "on_headers called twice";
    headers_status = r.status;
  };
  req.on_body = [&](std::string_view bytes) {
    if (!headers_status) body_before_headers = true;
    ++calls;
    received += bytes;
    ack(received);
    return true;
  };
  auto res = Client().send(ctx_, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(headers_status, 200);
  EXPECT_FALSE(body_before_headers);
  EXPECT_EQ(received, "alpha|beta|gamma|");
  EXPECT_GE(calls, 3);
  EXPECT_EQ(res->body, "");  // the handler had the bytes
}

TEST_F(HttpTest, AKeptAliveClientSendsItsNextRequestsOnTheSameConnection) {
  struct Case {
    std::string what;
    bool keep_alive;
    std::size_t connections;  // among three requests one after another
  };
  for (const auto& c : std::vector<Case>{{"one per request", false, 3}, {"kept", true, 1}}) {
    SCOPED_TRACE(c.what);
    const auto from = server_.seen().size();
    const Client client(Options{.keep_alive = c.keep_alive});
    for (const char* method : {"GET", "POST", "PUT"}) {
      auto res = client.send(ctx_, Request{.method = method, .url = server_.url("/echo")});
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, std::string(method) + ":");
    }
    std::set<int> ports;
    const auto seen = server_.seen();
    for (std::size_t i = from; i < seen.size(); ++i) ports.insert(seen[i].port);
    EXPECT_EQ(ports.size(), c.connections);
  }

  // A request held open does not hold the next one: it gets a connection of its own.
  const Client kept(Options{.keep_alive = true});
  std::thread held([&] { (void)kept.send(ctx_, Request{.url = server_.url("/hold")}); });
  ASSERT_TRUE(server_.arrived.wait_for(1));
  auto res = kept.send(ctx_, Request{.url = server_.url("/echo")});
  EXPECT_TRUE(res) << res.error().message();
  server_.hold.release();
  held.join();
}

TEST_F(HttpTest, TicksComeWhileABodyStalls) {
  Request bug{.url = server_.url("/hold")};
  bug.tick_every = 10ms;
  bug.on_tick = [] { throw std::logic_error("tick bug"); };
  EXPECT_THROW((void)Client().send(ctx_, bug), std::logic_error);

  std::string received;
  int ticks = 0;
  Request req{.url = server_.url("/slow-body")};
  req.tick_every = 20ms;
  req.on_body = [&](std::string_view bytes) {
    received += bytes;
    return true;
  };
  // The body stops after its first piece; the ticks still come, and the
  // third ends the wait.
  req.on_tick = [&] {
    if (++ticks == 3) server_.hold.release();
  };
  (void)Client().send(ctx_, req);
  EXPECT_EQ(received, "start");
  EXPECT_GE(ticks, 3);
}

TEST_F(HttpTest, FailuresAfterTheStatusLineAreNotNoResponse) {
  const std::string url = server_.url("/bulk");
  int calls = 0;
  Request stop{.url = url};
  stop.on_body = [&](std::string_view) {
    ++calls;
    return false;
  };
  auto stopped = Client().send(ctx_, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped.error().message(),
            prefix("Get", url) + "response body handler stopped the transfer");
  EXPECT_FALSE(is(stopped.error(), ErrNoResponse()));

  auto cut = Client().send(ctx_, Request{.url = server_.url("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with(prefix("Get", server_.url("/cut"))))
      << cut.error().message();
  EXPECT_FALSE(is(cut.error(), ErrNoResponse()));
}

TEST_F(HttpTest, CallbackExceptionsComeOutOfSend) {
  Request body{.url = server_.url("/bulk")};
  body.on_body = [](std::string_view) -> bool { throw std::runtime_error("body bug"); };
  EXPECT_THROW((void)Client().send(ctx_, body), std::runtime_error);

  Request headers{.url = server_.url("/echo")};
  headers.on_headers = [](const Response&) { throw std::logic_error("headers bug"); };
  EXPECT_THROW((void)Client().send(ctx_, headers), std::logic_error);
}

TEST_F(HttpTest, CancellationEndsAHeldRequestAtOnce) {
  const std::string url = server_.url("/hold");
  auto ctx = ctx_.with_cancel();
  std::thread canceller([&] {
    server_.arrived.wait_for(1);
    // Past curl's own connection timers, so that only the wake-up ends its wait.
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto res = Client().send(ctx, Request{.url = url});
  const auto elapsed = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), prefix("Get", url) + "context canceled");
  EXPECT_TRUE(is(res.error(), ErrCanceled()));
  EXPECT_LT(elapsed, 30s);  // the server holds for 30 s

  // An already ended context sends nothing.
  auto again = Client().send(ctx, Request{.method = "POST", .url = server_.url("/echo")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), prefix("Post", server_.url("/echo")) + "context canceled");
  EXPECT_EQ(server_.seen().size(), 1u);
}

TEST_F(HttpTest, TimeLimitsEndSlowServers) {
  struct Case {
    std::string name;
    Options options;
    std::optional<std::chrono::milliseconds> request_timeout;
    std::optional<std::chrono::milliseconds> ctx_timeout;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"client limit", {.timeout = 200ms}, std::nullopt, std::nullopt, "/hold"},
      {"request limit overrides", {.timeout = 1h}, 200ms, std::nullopt, "/hold"},
      {"context deadline", {.timeout = 1h}, std::nullopt, 200ms, "/hold"},
      {"slow body", {.timeout = 300ms}, std::nullopt, std::nullopt, "/slow-body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = server_.url(c.path);
    auto ctx = c.ctx_timeout ? ctx_.with_timeout(*c.ctx_timeout) : ctx_;
    const auto start = Clock::now();
    auto res = Client(c.options).send(ctx, Request{.url = url, .timeout = c.request_timeout});
    EXPECT_LT(Clock::now() - start, 30s);
    ASSERT_FALSE(res);
    const auto& msg = res.error().message();
    EXPECT_TRUE(is(res.error(), ErrDeadlineExceeded())) << msg;
    if (c.ctx_timeout) {
      EXPECT_EQ(msg, prefix("Get", url) + "context deadline exceeded");
    } else {
      EXPECT_TRUE(msg.starts_with(prefix("Get", url))) << msg;
      EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
    }
    if (c.path == "/slow-body") {
      EXPECT_FALSE(is(res.error(), ErrNoResponse()));  // the status line was in
    }
  }
}

TEST_F(HttpTest, ConnectionRefusedIsNoResponse) {
  // A bound socket that never listens: connecting to it is refused.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto url = fmt::format("http://127.0.0.1:{}/x", ntohs(addr.sin_port));

  auto res = Client({.connect_timeout = 10s}).send(ctx_, Request{.method = "DELETE", .url = url});
  close(fd);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrNoResponse()));
  EXPECT_FALSE(is(res.error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(res.error().message().starts_with(prefix("Delete", url))) << res.error().message();
}

TEST_F(HttpTest, BadUrlsAndHeadersAreRefusedBeforeAnyRequest) {
  const auto base = server_.url("/echo");
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {base + "\r\nX-Injected: 1", {}, "invalid control character in URL"},
      {base + "\n", {}, "invalid control character in URL"},
      {base + "\tx", {}, "invalid control character in URL"},
      {base + std::string("\0x", 2), {}, "invalid control character in URL"},
      {base + "\\..\\x", {}, "invalid backslash in URL"},
      {fmt::format("ftp://127.0.0.1:{}/", server_.port()),
       {},
       R"(unsupported protocol scheme "ftp")"},
      {"/echo", {}, R"(unsupported protocol scheme "")"},
      {"http:///echo", {}, "http: no Host in request URL"},
      {base, {{"X-A\r\nX-B", "1"}}, R"(invalid header field name "X-A\r\nX-B")"},
      {base, {{"Host:evil", "1"}}, R"(invalid header field name "Host:evil")"},
      {base, {{"", "1"}}, R"(invalid header field name "")"},
      {base,
       {{"Authorization", "Bearer tok\r\nX-Injected: 1"}},
       R"(invalid header field value for "Authorization")"},
      {base, {{"X-A", "1\nX-B: 2"}}, R"(invalid header field value for "X-A")"},
      {base, {{"X-A", std::string("a\0b", 3)}}, R"(invalid header field value for "X-A")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.url) + " " + c.reason);
    auto res = Client().send(ctx_, Request{.method = "POST", .url = c.url, .headers = c.headers});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), prefix("Post", c.url) + c.reason);
    EXPECT_EQ(res.error().message().find("tok"), std::string::npos);  // values may be secrets
    EXPECT_TRUE(is(res.error(), ErrNoResponse()));
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpTest, PasswordsInUrlsStayOutOfErrors) {
  auto res = Client().send(ctx_, Request{.url = "http://user:hunter2@127.0.0.1:1/\n"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            R"(Get "http://user:***@127.0.0.1:1/\n": invalid control character in URL)");
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      fmt::format("http_test_{}_{}", getpid(), Clock::now().time_since_epoch().count());
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const auto made = std::system(
      fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                  "-keyout '{}' -out '{}' 2>/dev/null",
                  key, cert)
          .c_str());
  ASSERT_EQ(made, 0);
  {
    TestServer tls(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https");
    tls.http.Get("/x", [&](const httplib::Request& req, httplib::Response&) { tls.record(req); });
    tls.start();
    auto res = Client().send(ctx_, Request{.url = tls.url("/x")});
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrNoResponse())) << res.error().message();
    EXPECT_TRUE(tls.seen().empty());
  }
  std::filesystem::remove_all(dir);
}

// Every TLS connection trusts the system's authorities and, besides them, the
// file SSL_CERT_FILE names and the folders SSL_CERT_DIR names, as OpenSSL's
// tools read them: a private authority is trusted by naming it there.
TEST_F(HttpTest, TrustIsTheSystemsAndWhatTheEnvironmentNames) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      fmt::format("http_test_{}_{}", getpid(), Clock::now().time_since_epoch().count());
  ASSERT_TRUE(std::filesystem::create_directories(dir / "hashed"));
  ASSERT_TRUE(std::filesystem::create_directories(dir / "unhashed"));
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(
      std::system(
          fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -days 1 -subj /CN=private-authority "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
                      "2>/dev/null && ln -s '{}' '{}'/$(openssl x509 -hash -noout -in '{}').0",
                      key, cert, cert, (dir / "hashed").string(), cert)
              .c_str()),
      0);
  std::filesystem::copy_file(cert, dir / "unhashed" / "authority.pem");
  const auto nothing = (dir / "nothing.pem").string();
  std::ofstream(nothing) << "no certificate here\n";
  TestServer tls(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https");
  tls.http.Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    tls.record(req);
    res.set_content("trusted", "text/plain");
  });
  tls.start();
  struct Case {
    const char* what;
    std::optional<std::string> file, folders;
    std::string ca_file;
    std::string fails;  // a part of the failure; empty: the request is answered
  };
  const std::string hashed = (dir / "hashed").string();
  const std::vector<Case> cases = {
      {"the file named", cert, std::nullopt, "", ""},
      {"a folder of hashed names", std::nullopt, hashed, "", ""},
      {"the second folder named", std::nullopt, "/nonexistent:" + hashed, "", ""},
      {"a file and a folder", nothing, hashed, "", "the certificates in " + nothing},
      {"a folder without hashed names", std::nullopt, (dir / "unhashed").string(), "",
       "certificate"},
      {"nothing named", std::nullopt, std::nullopt, "", "certificate"},
      {"empty variables", "", "", "", "certificate"},
      {"a file of no certificate", nothing, std::nullopt, "",
       "the certificates in " + nothing + " could not be read"},
      {"the client's own authority", std::nullopt, std::nullopt, cert, ""},
      {"the client's own authority and the file", cert, std::nullopt, cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
      if (value) {
        env_.set(name, *value);
      } else {
        env_.unset(name);
      }
    }
    auto res = Client({.ca_file = c.ca_file}).send(ctx_, Request{.url = tls.url("/x")});
    if (c.fails.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "trusted");
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().message().find(c.fails), std::string::npos) << res.error().message();
      EXPECT_TRUE(is(res.error(), ErrNoResponse())) << res.error().message();
    }
  }
  // The system's authorities stay trusted beside a private one: they are
  // read, whatever the variables add (no test peer holds a certificate of
  // theirs, so this is their loading, not a connection).
  env_.set("SSL_CERT_FILE", cert);
  env_.set("SSL_CERT_DIR", hashed);
  const auto sources = tls::trusted();
  ASSERT_GE(sources.files.size() + sources.folders.size(), 3u);
  EXPECT_EQ(sources.files.back(), cert);
  EXPECT_EQ(sources.folders.back(), hashed);
  EXPECT_EQ(tls::system_store().files.empty(), sources.files.size() == 1);
  std::filesystem::remove_all(dir);
}

// A chain is trusted when it ends at a self-signed authority that the trust
// names, as OpenSSL's tools and the link's TLS end it, for a server and for a
// proxy reached over TLS alike: the peer's own certificate, or the
// intermediate authority that signed it, named alone is not enough.
TEST_F(HttpTest, TrustEndsAtASelfSignedAuthorityForServersAndProxies) {
  const testing::TempDir dir;
  auto ca = testing::standin::TestAuthority::create(dir.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto mid = ca->intermediate("intermediate");
  ASSERT_TRUE(mid) << mid.error().message();
  const auto serve = [&](const std::string& stem) {
    auto cert = mid->issue(stem, {"127.0.0.1"});
    EXPECT_TRUE(cert) << cert.error().message();
    // The server sends its own certificate and the intermediate one.
    std::ofstream(dir / (stem + "-chain.pem")) << cert->certificate_pem;
    auto server = std::make_unique<TestServer>(
        std::make_unique<httplib::SSLServer>((dir / (stem + "-chain.pem")).c_str(),
                                             (dir / (stem + ".key")).c_str()),
        "https");
    server->http.Get(".*", [answer = "answered by the " + stem](const httplib::Request&,
                                                                httplib::Response& res) {
      res.set_content(answer, "text/plain");
    });
    server->start();
    return server;
  };
  const auto tls = serve("server");
  const auto proxy = serve("proxy");
  const auto joined = [&](const std::string& name, const std::string& a, const std::string& b) {
    const std::string path = dir / name;
    std::ofstream(path) << *base::read_file(a) << *base::read_file(b);
    return path;
  };
  const auto hashed = [&](const std::string& cert, const std::string& folder) {
    std::filesystem::create_directories(dir / folder);
    const auto hash =
        testing::run_program({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", cert});
    EXPECT_EQ(hash.status, 0) << hash.err;
    const std::string into = dir / folder;
    std::filesystem::create_symlink(cert, into + "/" + std::string(trim_space(hash.out)) + ".0");
    return into;
  };
  const std::string root = ca->ca_file(), intermediate = mid->ca_file();
  const std::string root_folder = hashed(root, "hashed-root");
  const std::string mid_folder = hashed(intermediate, "hashed-intermediate");
  const std::string mid_and_root = joined("intermediate-and-root.pem", intermediate, root);
  struct Case {
    const char* what;
    std::optional<std::string> file, folders;
    std::string ca_file;
    bool trusted;
  };
  for (const std::string peer : {"server", "proxy"}) {
    // The peer's own certificate, as a trusted one.
    const std::string leaf = dir / (peer + ".pem");
    const std::string leaf_and_root = joined(peer + "-and-root.pem", leaf, root);
    const std::string leaf_and_mid = joined(peer + "-and-intermediate.pem", leaf, intermediate);
    const std::string leaf_folder = hashed(leaf, "hashed-" + peer);
    const std::vector<Case> cases = {
        {"the root named", root, std::nullopt, "", true},
        {"the root's folder named", std::nullopt, root_folder, "", true},
        {"the peer's certificate and the root named", leaf_and_root, std::nullopt, "", true},
        {"the intermediate and the root named", mid_and_root, std::nullopt, "", true},
        {"the client's own root", std::nullopt, std::nullopt, root, true},
        {"the peer's own certificate named", leaf, std::nullopt, "", false},
        {"the intermediate named", intermediate, std::nullopt, "", false},
        {"the peer's certificate and the intermediate named", leaf_and_mid, std::nullopt, "",
         false},
        {"the peer's own certificate in a folder named", std::nullopt, leaf_folder, "", false},
        {"the intermediate in a folder named", std::nullopt, mid_folder, "", false},
        {"the peer's own certificate as the client's own", std::nullopt, std::nullopt, leaf, false},
        {"the intermediate as the client's own", std::nullopt, std::nullopt, intermediate, false},
    };
    const bool via_proxy = peer == "proxy";
    if (via_proxy) {
      env_.set("http_proxy", proxy->url(""));
    } else {
      env_.unset("http_proxy");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, the {}", c.what, peer));
      for (const auto& [name, value] :
           {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
        if (value) {
          env_.set(name, *value);
        } else {
          env_.unset(name);
        }
      }
      // Through the proxy, the address is a plain one the proxy answers for.
      const std::string url = via_proxy ? "http://127.0.0.2:9/x" : tls->url("/x");
      auto res = Client({.ca_file = c.ca_file}).send(ctx_, Request{.url = url});
      if (c.trusted) {
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "answered by the " + peer);
      } else if (res) {
        ADD_FAILURE() << "answered: " << res->body;
      } else {
        EXPECT_NE(res.error().message().find("certificate"), std::string::npos)
            << res.error().message();
        EXPECT_TRUE(is(res.error(), ErrNoResponse())) << res.error().message();
      }
    }
  }
}

// The client connects to the host that base/uri reads in the address, and
// sends nothing for an address it does not read whole. The one name here is
// dialled through the client's resolve list, never looked up.
TEST_F(HttpTest, TheHostReadIsTheHostDialled) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"HTTP://127.0.0.1:" + port + "/echo", true},
      {"http://u:p@127.0.0.1:" + port + "/echo", true},
      {"http://127.0.0.1:" + port + "/echo?q=1#frag", true},
      {"http://resolved.example:" + port + "/echo", true},
      {"http://127.0.0.1.example:" + port + "/echo", false},
      {"http://[::1]@127.0.0.1:" + port + "/echo", false},
      {"http://[::1]@resolved.example:" + port + "/echo", false},
      {"http:[", false},
      {"http:]", false},
      {"http://127.0.0.1:" + port + "/a b", false},
      {"http://127.0.0.1:99999/echo", false},
  };
  const Client client({.resolve = {"resolved.example:" + port + ":127.0.0.1",
                                   "127.0.0.1.example:" + port + ":127.0.0.1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = server_.seen().size();
    auto res = client.send(ctx_, Request{.url = c.url});
    if (c.reaches) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 201);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(is(res.error(), ErrNoResponse()));
    }
    EXPECT_EQ(server_.seen().size(), before + (c.reaches ? 1 : 0));
  }
}

TEST_F(HttpTest, EnvironmentProxyIsUsedUnlessTurnedOff) {
  TestServer proxy;
  proxy.http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxy.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  env_.set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  const std::string url = "http://127.0.0.2:9/x";

  auto via = Client().send(ctx_, Request{.url = url});
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, url);

  // Nothing listens on 127.0.0.2:9, so going direct fails.
  auto direct = Client({.no_proxy = true}).send(ctx_, Request{.url = url});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(is(direct.error(), ErrNoResponse()));
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// On the I/O threads: one thread carries several transfers at once, each
// piece of a body is handed over as it arrives, kept connections serve again,
// and contexts, limits and refused peers end transfers as they do send().
TEST_F(HttpTest, RequestsOnTheIOThreadsNeedNoThreadOfTheirOwn) {
  async::Runtime runtime(1, 1);
  const auto on_io = [&](const Client& client, const Context& ctx, Request req) {
    return boost::asio::co_spawn(runtime.executor(), SendAsync(client, ctx, std::move(req)),
                                 boost::asio::use_future);
  };
  const Client kept(Options{.keep_alive = true});

  // The server sends each piece only once the one before was taken.
  std::string received;
  Request streamed{.url = server_.url("/stream")};
  streamed.on_body = [&](std::string_view bytes) {
    received += bytes;
    ack(received);
    return true;
  };
  auto res = on_io(kept, ctx_, streamed).get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, "alpha|beta|gamma|");

  const auto from = server_.seen().size();
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto echoed = on_io(kept, ctx_, Request{.method = method, .url = server_.url("/echo")}).get();
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(echoed->body, std::string(method) + ":");
  }
  std::set<int> ports;
  const auto seen = server_.seen();
  for (std::size_t i = from; i < seen.size(); ++i) ports.insert(seen[i].port);
  EXPECT_EQ(ports.size(), 1u) << "the kept connection served every request";

  // The request's own limit.
  auto limited = on_io(kept, ctx_, Request{.url = server_.url("/hold"), .timeout = 300ms}).get();
  ASSERT_FALSE(limited);
  EXPECT_TRUE(is(limited.error(), ErrDeadlineExceeded())) << limited.error().message();

  // Four held at once on the one thread, then all ended by their context.
  const Context held = ctx_.with_cancel();
  std::vector<std::future<Result<Response>>> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(on_io(kept, held, Request{.url = server_.url("/hold")}));
  ASSERT_TRUE(server_.arrived.wait_for(5));  // the limited one came first
  auto echoed = on_io(kept, ctx_, Request{.url = server_.url("/echo")}).get();
  EXPECT_TRUE(echoed) << "a fifth request goes on beside four held ones";
  const auto cancelled_at = Clock::now();
  held.cancel();
  for (auto& f : four) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), prefix("Get", server_.url("/hold")) + "context canceled");
    EXPECT_TRUE(is(r.error(), ErrCanceled()));
  }
  EXPECT_LT(Clock::now() - cancelled_at, 5s);
  server_.hold.release();

  // A refused peer, a refused request, a callback's exception.
  auto refused = on_io(kept, ctx_, Request{.url = "http://127.0.0.1:1/x"}).get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrNoResponse())) << refused.error().message();
  auto bad = on_io(kept, ctx_, Request{.url = "ftp://127.0.0.1/x"}).get();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            prefix("Get", "ftp://127.0.0.1/x") + "unsupported protocol scheme \"ftp\"");
  Request bug{.url = server_.url("/echo")};
  bug.on_body = [](std::string_view) -> bool { throw std::runtime_error("a bug"); };
  EXPECT_THROW(on_io(kept, ctx_, bug).get(), std::runtime_error);
  auto after = on_io(kept, ctx_, Request{.url = server_.url("/echo")}).get();
  EXPECT_TRUE(after) << "the client serves on after a failed transfer";
}

}  // namespace
}  // namespace tarnwick::base::http
