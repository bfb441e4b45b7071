// The link's session against the stand-in service over real WebSockets on
// loopback: the join, heartbeats and readings, the reports after the join,
// the ends of a session, reconnects with their backoff, TLS, and the token
// kept out of every log line.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <regex>

#include "agent/link/test/fixture.hpp"
#include "base/text.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::link {
namespace {

TEST_F(LinkTest, JoinsSendsHeartbeatsAndReadingsWithTheirReferences) {
  time_.Heartbeat = 10ms;
  time_.ServerSecond = 1ms;  // the service's 15 s readings interval becomes 15 ms
  plugs_->OnConnected = [s = s_](bool joined) { ++(joined ? s->count : s->other_count); };
  script({.event = "phx_join",
          .payload = R"({"status":"ok","response":{"heartbeat_sec":15,"approval":"approved"}})",
          .times = 1});
  start();
  joined();
  ASSERT_TRUE(standin_.wait_channel(
      device_,
      [](const auto& s) {
        return std::count_if(s.frames.begin(), s.frames.end(),
                             [](const auto& f) { return f.topic == "phoenix"; }) >= 3 &&
               std::count_if(s.frames.begin(), s.frames.end(), [](const auto& f) {
                 return f.event == "heartbeat" && f.topic != "phoenix";
               }) >= 3;
      },
      kWait));
  const auto state = standin_.channel(device_);
  ASSERT_FALSE(state.frames.empty());
  EXPECT_EQ(state.frames[0].text, R"(["1","1","device:)" + device_ + R"(","phx_join",{}])");
  int ref = 0;
  for (const auto& f : state.frames) {
    if (f.connection != 1) break;
    EXPECT_EQ(f.ref, std::to_string(++ref)) << f.text;
    if (f.topic == "phoenix") {
      EXPECT_EQ(f.join_ref, std::nullopt) << f.text;
      EXPECT_EQ(f.event, "heartbeat");
      EXPECT_EQ(f.payload, "{}");
    } else {
      EXPECT_EQ(f.join_ref, "1") << f.text;
    }
  }
  // Readings right after the join.
  EXPECT_EQ(state.frames[1].event, "heartbeat");
  EXPECT_EQ(json::parse(state.frames[1].payload),
            json::parse(R"({"can_run_jobs":false,"state":"idle","workloads":[]})"));
  EXPECT_TRUE(log_.wait("connected; hardware review: approved; reporting every 15s"));
  EXPECT_EQ(s_->count, 1);

  const auto ended = stop();
  ASSERT_TRUE(ended && !*ended);
  EXPECT_TRUE(base::is(ended->error(), base::ErrCanceled()));
  EXPECT_EQ(s_->other_count, 1);
  EXPECT_EQ(log_.count("connection lost"), 0u) << "the agent's stop is not logged as a loss";
}

TEST_F(LinkTest, ReadingsTellTheWorkloadsJobsAndTheReadingsCallback) {
  plugs_->Workloads["gpu-bench@1"] = [](const Context&, const std::string&) {
    return json::object();
  };
  plugs_->Workloads["cpu-hash@1"] = [](const Context&, const std::string&) {
    return json::object();
  };
  plugs_->Job = [](const Context&, const std::string&, const std::string&) {};
  plugs_->Readings = [] {
    return Readings{
        .State = "paused", .GPUs = std::vector<GPUReading>{{.UtilPct = 12}}, .NetRxKbps = 5};
  };
  connect();
  EXPECT_EQ(
      body(event("heartbeat")),
      json::parse(R"({"can_run_jobs":true,"gpus":[{"util_pct":12,"memory_used_mb":null,)"
                  R"("memory_total_mb":null,"temperature_c":null,"power_w":null}],)"
                  R"("power_w":null,"state":"paused","workloads":["cpu-hash@1","gpu-bench@1"]})"));
}

TEST_F(LinkTest, ARateLimitHoldsReadingsBackUntilWorkStarts) {
  time_.ServerSecond = 1ms;        // readings every 30 ms...
  time_.ServerMillisecond = 1min;  // ...and the service's 90 s wait is days
  plugs_->Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
                                             const std::string&) -> base::Result<json> {
    s->gate.wait(ctx);
    return json::object();
  };
  script({.event = "heartbeat",
          .payload = R"({"status":"error","response":{"reason":"rate_limited","retry_ms":90000}})",
          .times = 1});
  connect();
  ASSERT_TRUE(log_.wait("the server asked for fewer reports; waiting 1m30s"));
  const std::size_t after = frames();
  std::this_thread::sleep_for(kQuiet);
  for (const auto& f : sent(after)) EXPECT_NE(f.event, "heartbeat") << "readings during the wait";

  push("task", R"({"id":"t1","workload":"cpu-hash@1"})");
  EXPECT_EQ(body(event("heartbeat", after))["state"], "running")
      << "a task starts: readings at once";
}

TEST_F(LinkTest, SessionsEndAsTheirCauseSaysAndTheLinkReconnects) {
  time_.JoinWait = 200ms;
  const std::string big(1 << 20, 'x');
  const struct {
    std::string name;
    std::function<void(LinkTest&)> act;  // runs once joined
    std::optional<ReplyScript> join;     // instead of acting
    std::string error;                   // or, for a cut connection, a failed send
  } cases[] = {
      {"phx_error",
       [](LinkTest& t) { t.push("phx_error", "{}"); },
       {},
       "the server closed the topic (phx_error)"},
      {"phx_close elsewhere",
       [](LinkTest& t) { t.push("phx_close", "{}", "room:lobby"); },
       {},
       "the server closed the topic (phx_close)"},
      {"refused join",
       {},
       ReplyScript{.event = "phx_join",
                   .payload = R"({"status":"error","response":{"reason":"not yet"}})",
                   .times = 1},
       "the server refused the join: not yet"},
      {"join of wrong types",
       {},
       ReplyScript{
           .event = "phx_join", .payload = R"({"status":7,"response":{"reason":"x"}})", .times = 1},
       "the server refused the join: x"},
      {"unanswered join",
       {},
       ReplyScript{.event = "phx_join", .never = true, .times = 1},
       "the server did not answer the join"},
      {"dropped",
       [](LinkTest& t) { ASSERT_TRUE(t.standin_.drop(t.device_)); },
       {},
       "reading from the server failed"},
      {"closed",
       [](LinkTest& t) { ASSERT_TRUE(t.standin_.close(t.device_, 4000, "bye")); },
       {},
       "the server closed the connection (4000 \"bye\")"},
      {"too big",
       [&](LinkTest& t) { ASSERT_TRUE(t.standin_.send_raw(t.device_, "[\"" + big + "\"]")); },
       {},
       "reading from the server failed"},
  };
  start();
  std::uint64_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(standin_.wait_channel(
        device_, [&](const auto& s) { return s.joined && s.connections > connections; }, kWait));
    // Counted before the cause: the link may be back before the test looks again.
    connections = standin_.channel(device_).connections;
    const std::string lost = "connection lost (" + c.error;
    const std::size_t before = log_.count(lost);
    if (c.join) {
      // For the next connection's join.
      script(*c.join);
      ASSERT_TRUE(standin_.drop(device_));
    } else {
      c.act(*this);
    }
    const bool cut = c.error.starts_with("reading");
    const std::string sending = "connection lost (sending to the server failed";
    const std::size_t sends = log_.count(sending);
    ASSERT_TRUE(eventually([&] {
      return log_.count(lost) > before || (cut && log_.count(sending) > sends);
    })) << ::testing::PrintToString(log_.lines());
  }
}

// The server's close races the link's own writes when it comes while a
// streamed answer goes out piece by piece: the close's reason is what the
// link reports, never the write it cut short.
TEST_F(LinkTest, AServersCloseDuringAStreamIsReportedAsTheClose) {
  plugs_->Infer = [](const Context&, const std::string&, const std::string&) {
    return models::Answer{200, "{}"};
  };
  plugs_->InferStream = [](const Context& ctx, const std::string&, const std::string&,
                           const models::Emit& forward) {
    for (int i = 0; forward(R"({"piece":)" + std::to_string(i) + "}"); ++i) {
      std::this_thread::sleep_for(100us);
    }
    return models::Answer{499, ctx.err() ? R"({"ended":true})" : "{}"};
  };
  start();
  const std::string closed = "connection lost (the server closed the connection (4000 \"bye\")";
  std::uint64_t connections = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(standin_.wait_channel(
        device_, [&](const auto& s) { return s.joined && s.connections > connections; }, kWait));
    connections = standin_.channel(device_).connections;
    const std::size_t from = frames();
    push("infer",
         R"({"id":"s)" + std::to_string(round) + R"(","model":"m","body":{},"stream":true})");
    ASSERT_TRUE(standin_.wait_channel(
        device_,
        [&](const auto& s) {
          return std::count_if(s.frames.begin() + from, s.frames.end(),
                               [](const auto& f) { return f.event == "infer_chunk"; }) >= 20;
        },
        kWait));
    const std::size_t before = log_.count(closed);
    ASSERT_TRUE(standin_.close(device_, 4000, "bye"));
    ASSERT_TRUE(eventually([&] { return log_.count(closed) > before; }))
        << ::testing::PrintToString(log_.lines());
  }
  EXPECT_EQ(log_.count("connection lost (sending to the server failed"), 0u)
      << ::testing::PrintToString(log_.lines());
}

TEST_F(LinkTest, BadFramesAndEventsAreDroppedWithoutEndingTheSession) {
  connect();
  const std::string topic = "device:" + device_;
  ASSERT_TRUE(standin_.send_raw(
      device_, R"({"topic":")" + topic + R"(","event":"stop","payload":{"reason":"object"}})"));
  ASSERT_TRUE(standin_.send_raw(device_, "not json"));
  push("stop", R"({"reason":"elsewhere"})", "room:lobby");
  push("no_such_event", "{}");
  push("task", R"({"id":5,"workload":"cpu-hash@1"})");
  push("approval", R"({"approval":"approved","extra":[1,2]})");
  ASSERT_TRUE(standin_.send_raw(device_, "[1,2,\"" + topic + R"(","stop",{"reason":"numbers"}])"));
  ASSERT_TRUE(standin_.send_raw(
      device_, "[null,null,\"" + topic + R"(","stop",{"reason":"binary"}])", true));
  push("stop", R"({"reason":["not text"]})");
  push("stop", "[1,2]");
  ASSERT_TRUE(log_.wait("told to stop (): nothing is running", 2));
  EXPECT_TRUE(log_.wait("told to stop (numbers): nothing is running"));
  EXPECT_TRUE(log_.wait("told to stop (binary): nothing is running"));
  EXPECT_TRUE(log_.wait("hardware review: approved"));
  EXPECT_EQ(log_.count("object"), 0u);
  EXPECT_EQ(log_.count("elsewhere"), 0u);
  EXPECT_EQ(log_.count("connection lost"), 0u);
  EXPECT_EQ(standin_.channel(device_).connections, 1u);
  for (const auto& f : sent()) EXPECT_NE(f.event, "task_reject") << "an unreadable task is ignored";
}

TEST_F(LinkTest, AnOnManifestKeyAndInspectFollowTheJoin) {
  plugs_->OnManifestKey = [s = s_](const std::string& k) { s->note(k); };
  // The report goes out byte for byte: its keys, and each card's, stay in
  // the order the machine wrote them.
  plugs_->Inspect = [](const Context& ctx) {
    return std::string(R"({"os":"linux","cpu":{"model":"m","cores":2},)") +
           R"("gpus":[{"name":"g","memory_mb":8,"driver":"d"}],"ctx_live":)" +
           (ctx.done() ? "false" : "true") + "}";
  };
  connect();
  EXPECT_EQ(s_->notes(), std::vector<std::string>{standin_.manifest_key()});
  EXPECT_EQ(event("inspect")->payload,
            R"({"os":"linux","cpu":{"model":"m","cores":2},)"
            R"("gpus":[{"name":"g","memory_mb":8,"driver":"d"}],"ctx_live":true})");
}

TEST_F(LinkTest, AReportThatIsNoJSONIsLoggedAndNotSent) {
  plugs_->Inspect = [](const Context&) { return std::string(R"({"os":"linux",)"); };
  plugs_->Models = [] { return std::string("not json"); };
  connect();
  EXPECT_TRUE(log_.wait("could not send the inspect report: it is not JSON"));
  EXPECT_TRUE(log_.wait("could not send the models report: it is not JSON"));
  for (const auto& f : sent()) {
    EXPECT_NE(f.event, "inspect");
    EXPECT_NE(f.event, "models");
  }
}

TEST_F(LinkTest, ARefusedTokenEndsRunAtOnceWithoutALogLine) {
  identity_.Token = "twd_unknown";
  start();
  ASSERT_EQ(ended_.wait_for(kWait), std::future_status::ready);
  const auto status = ended_.get();
  done_.reset();
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::is(status.error(), ErrRefused()));
  EXPECT_EQ(status.error().message(),
            "the server refused this device: its token is no longer valid");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LinkTest, DialErrorsHideTheToken) {
  standin_.stop();
  identity_.Token = "twd_se/cr+t";
  token_ = identity_.Token;
  start();
  ASSERT_TRUE(log_.wait("connection lost (could not connect: dial ws://127.0.0.1:"));
  const auto line = log_.lines().front();
  EXPECT_NE(line.find("/device/websocket?token=[token]&vsn=2.0.0: "), std::string::npos) << line;
}

// A WebSocket peer that only listens: it takes one connection, reads until
// the closing handshake and keeps what the close frame said. (The stand-in
// does not keep the device's close frame.)
class CloseListener {
 public:
  CloseListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      namespace websocket = boost::beast::websocket;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      boost::beast::flat_buffer buffer;
      while (!ec) {
        ws.read(buffer, ec);
        if (!ec) messages_ += 1;
        buffer.consume(buffer.size());
      }
      std::lock_guard lock(mu_);
      if (ec == websocket::error::closed) {
        code_ = ws.reason().code;
        reason_ = std::string(std::string_view(ws.reason().reason));
      }
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~CloseListener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int messages() const { return messages_; }
  // The close frame's code and reason, once the connection ended.
  std::optional<std::pair<int, std::string>> closed() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return ended_; }) || code_ < 0) return std::nullopt;
    return std::pair{code_, reason_};
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> messages_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int code_ = -1;
  std::string reason_;
};

TEST(Stop, TheAgentsStopClosesWith1000AgentStopping) {
  CloseListener peer;
  base::async::Runtime runtime{1, 1};
  Client client({peer.url(), "d", "twd_t"}, {});
  const auto ctx = Context::background().with_cancel();
  std::promise<base::Status> done;
  base::async::spawn(runtime.executor(), run_client(&client, ctx, &done), "test");
  ASSERT_TRUE(eventually([&] { return peer.messages() >= 1; })) << "the join came";
  ctx.cancel();
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  const auto status = ended.get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::is(status.error(), base::ErrCanceled()));
  EXPECT_EQ(peer.closed(), (std::pair<int, std::string>{1000, "agent stopping"}));
}

// The waits of Run between sessions, against a closed port so that every
// session fails at once; its clock and wait are the test's.
class Backoff : public ::testing::Test {
 protected:
  void SetUp() override {
    time_.Now = [this] {
      std::lock_guard lock(mu_);
      // Odd calls start a session, even ones end it.
      const bool end = ++calls_ % 2 == 0;
      if (end) {
        const auto length = lengths_.empty() ? Clock::duration::zero() : lengths_.front();
        if (!lengths_.empty()) lengths_.erase(lengths_.begin());
        return now_ + length;
      }
      return now_;
    };
    time_.Sleep = [this](Context ctx, Clock::duration d) -> base::async::Task<bool> {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      now_ += 1h;
      if (waits_.size() == want_) ctx_.cancel();
      co_return !ctx.done();
    };
  }

  std::vector<Clock::duration> run(std::size_t waits, std::vector<Clock::duration> lengths = {}) {
    want_ = waits;
    lengths_ = std::move(lengths);
    Client client({"http://127.0.0.1:1", "d", "twd_t"},
                  {.Logf = [this](std::string_view line) { log_.add(line); }}, time_);
    std::promise<base::Status> done;
    base::async::spawn(runtime_.executor(), run_client(&client, ctx_, &done), "test");
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    const auto status = f.get();
    EXPECT_FALSE(status);
    EXPECT_TRUE(base::is(status.error(), base::ErrCanceled())) << status.error().message();
    return waits_;
  }

  base::async::Runtime runtime_{1, 1};
  Timing time_;
  Log log_;
  Context ctx_ = Context::background().with_cancel();
  std::mutex mu_;
  Clock::time_point now_{};
  int calls_ = 0;
  std::vector<Clock::duration> lengths_;
  std::vector<Clock::duration> waits_;
  std::size_t want_ = 0;
};

struct Band {
  std::chrono::milliseconds low, high;
};

// Go's duration text back into a duration ("1.523s", "750ms", "1m0s").
std::chrono::nanoseconds parse_logged(const std::string& text) {
  std::smatch m;
  if (std::regex_match(text, m, std::regex(R"((\d+)m([\d.]+)s)"))) {
    return std::chrono::minutes(std::stoi(m[1])) +
           std::chrono::nanoseconds(static_cast<long long>(std::stod(m[2]) * 1e9 + 0.5));
  }
  if (std::regex_match(text, m, std::regex(R"(([\d.]+)ms)"))) {
    return std::chrono::nanoseconds(static_cast<long long>(std::stod(m[1]) * 1e6 + 0.5));
  }
  if (std::regex_match(text, m, std::regex(R"(([\d.]+)s)"))) {
    return std::chrono::nanoseconds(static_cast<long long>(std::stod(m[1]) * 1e9 + 0.5));
  }
  ADD_FAILURE() << "not a duration: " << text;
  return {};
}

TEST_F(Backoff, WaitsStayInTheirBandsAndTheLogRoundsToTheMillisecond) {
  const auto waits = run(8);
  const Band bands[] = {{500ms, 1s}, {1s, 2s},   {2s, 4s},   {4s, 8s},
                        {8s, 16s},   {16s, 32s}, {30s, 60s}, {30s, 60s}};
  ASSERT_EQ(waits.size(), 8u);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 8u);
  const std::regex logged(
      R"(connection lost \(could not connect: dial ws://127\.0\.0\.1:1/device/websocket\?token=\[token\]&vsn=2\.0\.0: .*\); trying again in (\S+))");
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i], bands[i].low);
    EXPECT_LE(waits[i], bands[i].high);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, logged)) << lines[i];
    const auto shown = parse_logged(m[1]);
    EXPECT_EQ(shown.count() % 1'000'000, 0) << m[1];
    EXPECT_LE(std::chrono::abs(shown - waits[i]), std::chrono::nanoseconds(500'000)) << m[1];
  }
  EXPECT_NE(waits[0] % 1ms, Clock::duration::zero()) << "the wait itself keeps its nanoseconds";
}

TEST_F(Backoff, OnlyASessionLongerThanTwiceTheMaximumResetsIt) {
  const auto waits = run(5, {0s, 0s, 0s, 121s, 120s});
  ASSERT_EQ(waits.size(), 5u);
  const Band bands[] = {{500ms, 1s}, {1s, 2s}, {2s, 4s}, {500ms, 1s}, {1s, 2s}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(waits[i], bands[i].low) << i;
    EXPECT_LE(waits[i], bands[i].high) << i;
  }
}

// TLS against the stand-in with a test certificate authority.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::standin::TestAuthority::create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::make_unique<testing::standin::TestAuthority>(std::move(*ca));
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Whether the link joins a stand-in serving `names` when dialling `host`.
  std::optional<std::string> join(const std::vector<std::string>& names, const std::string& host) {
    auto cert = ca_->issue("server-" + std::to_string(++issued_), names);
    EXPECT_TRUE(cert) << cert.error().message();
    Standin standin(Options{.tls = *cert});
    EXPECT_TRUE(standin.start());
    // Enrolled over https with curl, which trusts the authority and asks for
    // the name the certificate has.
    const json request = {{"code", standin.issue_code()}, {"name", "rig"}};
    const std::string port = std::to_string(standin.port());
    const auto ran = testing::run_program(
        {"/usr/bin/curl", "-fsS", "--cacert", ca_->ca_file(), "--connect-to",
         names[0] + ":" + port + ":127.0.0.1:" + port, "-H", "content-type: application/json",
         "--data", request.dump(),
         "https://" + names[0] + ":" + port + "/api/v1/enrollment_codes/redeem"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const auto enrolled = json::parse(ran.out, nullptr, false);
    if (!enrolled.is_object()) return "no identity";
    const std::string device = enrolled["device"]["id"], token = enrolled["device_token"];
    Log log;
    Timing timing;
    timing.MinBackoff = 1h;
    Client client({"https://" + host + ":" + std::to_string(standin.port()), device, token},
                  {.Logf = [&](std::string_view line) { log.add(line); }}, timing);
    auto ctx = Context::background().with_cancel();
    std::promise<base::Status> done;
    base::async::Runtime rt{1, 1};
    base::async::spawn(rt.executor(), run_client(&client, ctx, &done), "test");
    std::optional<std::string> outcome;
    for (int i = 0; i < 1000 && !outcome; ++i) {
      if (standin.channel(device).joined) outcome = "joined";
      for (const auto& line : log.lines()) {
        if (line.starts_with("connection lost")) outcome = line;
      }
      std::this_thread::sleep_for(10ms);
    }
    ctx.cancel();
    done.get_future().wait();
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos);
    return outcome;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::standin::TestAuthority> ca_;
  int issued_ = 0;
};

TEST_F(Tls, TheCertificateMustNameTheServer) {
  EXPECT_EQ(join({"127.0.0.1"}, "127.0.0.1"), "joined");
  EXPECT_EQ(join({"localhost"}, "localhost"), "joined");
  for (const auto& [names, host] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"other.example"}, "localhost"},
           {{"other.example"}, "127.0.0.1"},
           {{"127.0.0.2"}, "127.0.0.1"}}) {
    SCOPED_TRACE(host + " with a certificate for " + names[0]);
    const auto outcome = join(names, host);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("connection lost (could not connect: dial wss://" + host))
        << *outcome;
    EXPECT_NE(outcome->find("certificate verify failed"), std::string::npos) << *outcome;
  }
}

TEST_F(Tls, TrustComesFromACertificateFolderWithoutABundle) {
  // The system's way: no bundle file, a folder of authorities named by their
  // subjects' hashes.
  const testing::TempDir certs;
  const auto hash =
      testing::run_program({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca_->ca_file()});
  ASSERT_EQ(hash.status, 0) << hash.err;
  std::filesystem::create_symlink(ca_->ca_file(),
                                  certs / (std::string(base::trim_space(hash.out)) + ".0"));
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", certs.path().c_str(), 1);
  EXPECT_EQ(join({"127.0.0.1"}, "127.0.0.1"), "joined");

  // An empty folder trusts nothing.
  const testing::TempDir empty;
  ::setenv("SSL_CERT_DIR", empty.path().c_str(), 1);
  const auto outcome = join({"127.0.0.1"}, "127.0.0.1");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->find("certificate verify failed"), std::string::npos) << *outcome;
}

}  // namespace
}  // namespace tarnwick::link
