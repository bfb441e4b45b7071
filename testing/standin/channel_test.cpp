// The device WebSocket of the stand-in, spoken to over real sockets with a
// Beast WebSocket client, plain and over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/standin/standin.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using tarnwick::testing::TempDir;
using tarnwick::testing::standin::ChannelFrame;
using tarnwick::testing::standin::ChannelState;
using tarnwick::testing::standin::Options;
using tarnwick::testing::standin::ReplyScript;
using tarnwick::testing::standin::Standin;
using tarnwick::testing::standin::TestAuthority;
using tarnwick::testing::standin::TlsOptions;
using namespace std::chrono_literals;

// Generous limits: a test that fails ends in time instead of hanging.
constexpr auto kLimit = std::chrono::seconds(10);

struct Message {
  beast::error_code error;
  std::string text;
  bool binary = false;
  json value() const { return json::parse(text, nullptr, false); }
};

// A WebSocket client with its own io_context; every call runs it to the end
// of one operation.
template <class Next>
class BasicClient {
 public:
  BasicClient() : ws_(ioc_) {}
  explicit BasicClient(asio::ssl::context& tls) : ws_(ioc_, tls) {}

  // Dials 127.0.0.1:port, then TLS for `host` when the client has it, then
  // the upgrade of `target`. `status` gets the HTTP status of the answer.
  beast::error_code open(std::uint16_t port, const std::string& target, int* status = nullptr,
                         const std::string& host = "127.0.0.1") {
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(kLimit);
    tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done(ec));
    run();
    if (ec) return ec;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& ssl = ws_.next_layer();
      SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
      ssl.set_verify_callback(asio::ssl::host_name_verification(host));
      ssl.async_handshake(asio::ssl::stream_base::client, done(ec));
      run();
      if (ec) return ec;
    }
    websocket::response_type res;
    ws_.async_handshake(res, host + ":" + std::to_string(port), target, done(ec));
    run();
    if (status) *status = res.result_int();
    tcp.expires_never();
    websocket::stream_base::timeout limits{kLimit, kLimit, false};
    ws_.set_option(limits);
    return ec;
  }

  beast::error_code send(const std::string& text, bool binary = false) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.async_write(asio::buffer(text), done(ec));
    run();
    return ec;
  }
  beast::error_code send(const json& frame) { return send(frame.dump()); }

  Message read() {
    Message m;
    beast::flat_buffer buffer;
    ws_.async_read(buffer, done(m.error));
    run();
    if (!m.error) {
      m.text = beast::buffers_to_string(buffer.data());
      m.binary = ws_.got_binary();
    }
    return m;
  }
  json read_json() {
    Message m = read();
    EXPECT_FALSE(m.error) << m.error.message();
    return m.value();
  }

  // Sends a frame and reads the next message, expected to answer it.
  json call(const json& frame) {
    EXPECT_FALSE(send(frame));
    return read_json();
  }

  void close() {
    beast::error_code ec;
    ws_.async_close(websocket::close_code::normal, done(ec));
    run();
  }
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  // A completion handler that keeps the error and ends run(). Runs until
  // the operation at hand completes, not until the io_context is idle: the
  // WebSocket's own timers keep it busy.
  auto done(beast::error_code& ec) {
    finished_ = false;
    return [this, &ec](beast::error_code e, auto&&...) {
      ec = e;
      finished_ = true;
    };
  }
  void run() {
    ioc_.restart();
    while (!finished_ && ioc_.run_one()) {
    }
  }

  bool finished_ = false;

  asio::io_context ioc_;
  websocket::stream<Next> ws_;
};

using Client = BasicClient<beast::tcp_stream>;
using TlsClient = BasicClient<beast::ssl_stream<beast::tcp_stream>>;

std::string target(const std::string& token, const std::string& vsn = "2.0.0") {
  return "/device/websocket?token=" + token + "&vsn=" + vsn;
}

json join_frame(const std::string& id, const std::string& ref = "1") {
  return json::array({ref, ref, "device:" + id, "phx_join", json::object()});
}

json ok_reply() { return {{"status", "ok"}, {"response", json::object()}}; }

struct Enrolled {
  std::string id;
  std::string token;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin.start()); }

  Enrolled enroll(const std::string& name = "rig") {
    httplib::Client http(standin.base_url());
    http.set_read_timeout(10);
    json body = {{"code", standin.issue_code()}, {"name", name}, {"platform", "linux"}};
    auto res = http.Post("/api/v1/enrollment_codes/redeem", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    json reply = json::parse(res->body);
    return {reply["device"]["id"], reply["device_token"]};
  }

  // A client of the device, joined to its topic.
  std::unique_ptr<Client> joined(const Enrolled& d) {
    auto client = std::make_unique<Client>();
    EXPECT_FALSE(client->open(standin.port(), target(d.token)));
    json reply = client->call(join_frame(d.id));
    EXPECT_EQ(reply[4]["status"], "ok") << reply;
    return client;
  }

  httplib::Result hook(const std::string& method, const std::string& path,
                       const json& body = json::object()) {
    httplib::Client http(standin.base_url());
    http.set_read_timeout(30);
    if (method == "GET") return http.Get(path.c_str());
    if (method == "DELETE") return http.Delete(path.c_str());
    return http.Post(path.c_str(), body.dump(), "application/json");
  }

  Standin standin{Options{.heartbeat_sec = 15}};
};

TEST_F(ChannelTest, JoinHeartbeatAndReadingsAreAnswered) {
  Enrolled d = enroll();
  Client client;
  int status = 0;
  ASSERT_FALSE(client.open(standin.port(), target(d.token), &status));
  EXPECT_EQ(status, 101);
  ASSERT_TRUE(standin.wait_connections(d.id, 1, kLimit));
  EXPECT_FALSE(standin.channel(d.id).joined);

  const std::string join = R"(["1","1","device:)" + d.id + R"(","phx_join",{}])";
  ASSERT_FALSE(client.send(join));
  json reply = client.read_json();
  EXPECT_EQ(reply, json::array({"1",
                                "1",
                                "device:" + d.id,
                                "phx_reply",
                                {{"status", "ok"},
                                 {"response",
                                  {{"heartbeat_sec", 15},
                                   {"approval", "pending"},
                                   {"tasks", json::array()},
                                   {"reconcile", false},
                                   {"drop", json::array()},
                                   {"job", nullptr},
                                   {"manifest_key", standin.manifest_key()},
                                   {"reason", ""},
                                   {"retry_ms", 0}}}}}));
  ASSERT_TRUE(standin.wait_joined(d.id, kLimit));
  EXPECT_TRUE(standin.devices().at(0).connected);

  const std::string beat = R"([null,"2","phoenix","heartbeat",{}])";
  EXPECT_EQ(client.call(json::parse(beat)),
            json::array({nullptr, "2", "phoenix", "phx_reply", ok_reply()}));
  json readings =
      json::array({"1",
                   "3",
                   "device:" + d.id,
                   "heartbeat",
                   {{"can_run_jobs", false}, {"state", "idle"}, {"workloads", json::array()}}});
  EXPECT_EQ(client.call(readings),
            json::array({"1", "3", "device:" + d.id, "phx_reply", ok_reply()}));

  ChannelState state = standin.channel(d.id);
  EXPECT_TRUE(state.joined);
  EXPECT_EQ(state.connections, 1u);
  EXPECT_EQ(state.joins, 1u);
  ASSERT_EQ(state.frames.size(), 3u);
  EXPECT_EQ(state.frames[0].text, join);
  EXPECT_EQ(state.frames[1].text, beat);
  EXPECT_EQ(state.frames[2].text, readings.dump());
  const ChannelFrame& f = state.frames[2];
  EXPECT_EQ(f.index, 2u);
  EXPECT_EQ(f.connection, 1u);
  EXPECT_EQ(f.problem, "");
  EXPECT_EQ(f.join_ref, "1");
  EXPECT_EQ(f.ref, "3");
  EXPECT_EQ(f.topic, "device:" + d.id);
  EXPECT_EQ(f.event, "heartbeat");
  EXPECT_EQ(json::parse(f.payload), readings[4]);
  EXPECT_EQ(state.frames[1].join_ref, std::nullopt);

  client.close();
  EXPECT_TRUE(standin.wait_left(d.id, kLimit));
  EXPECT_FALSE(standin.devices().at(0).connected);
}

TEST_F(ChannelTest, UpgradeIsRefusedWithoutAKnownTokenOrVersion2) {
  Enrolled d = enroll();
  struct Case {
    const char* what;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown token", target("twd_unknown"), 403},
      {"no token", "/device/websocket?vsn=2.0.0", 403},
      {"empty token", target(""), 403},
      {"token with a changed letter",
       target(d.token.substr(0, d.token.size() - 1) + (d.token.back() == 'A' ? "B" : "A")), 403},
      {"version 1", target(d.token, "1.0.0"), 400},
      {"no version", "/device/websocket?token=" + d.token, 400},
      {"escaped token", target(d.token).replace(target(d.token).find("twd_"), 4, "twd%5F"), 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    int status = 0;
    auto ec = client.open(standin.port(), c.target, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(static_cast<bool>(ec), c.status != 101) << ec.message();
    if (c.status == 101) {
      // The answer reaches the client before the stand-in has counted the
      // connection; it stays open until then.
      EXPECT_TRUE(tarnwick::testing::eventually(
          [&] { return standin.channel(d.id).connections == 1; }, kLimit));
    }
  }
  // The upgrade goes through the HTTP scripts like any request.
  standin.script("GET", "/device/websocket", {.status = 503, .body = "{}", .times = 1});
  Client client;
  int status = 0;
  EXPECT_TRUE(client.open(standin.port(), target(d.token), &status));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(standin.channel(d.id).connections, 1u) << "only the escaped token got through";
}

TEST_F(ChannelTest, TopicsAndTheWorkTheDeviceHolds) {
  Enrolled d = enroll();
  Enrolled other = enroll("other");
  Client client;
  ASSERT_FALSE(client.open(standin.port(), target(d.token)));
  const std::string topic = "device:" + d.id;
  auto error = [](const std::string& reason) {
    return json{{"status", "error"}, {"response", {{"reason", reason}}}};
  };

  // Before a join, only the transport heartbeat is answered in kind.
  EXPECT_EQ(client.call({"1", "1", topic, "heartbeat", json::object()})[4],
            error("unmatched topic"));
  EXPECT_EQ(client.call({"2", "2", "device:" + other.id, "phx_join", json::object()})[4],
            error("unauthorized"));
  EXPECT_EQ(client.call({"3", "3", "rooms:lobby", "phx_join", json::object()})[4],
            error("unmatched topic"));
  EXPECT_FALSE(standin.channel(d.id).joined);
  EXPECT_EQ(client.call({"4", "4", topic, "phx_join", json::object()})[4]["status"], "ok");

  // A pushed task is held until the device answers it; the last job stays.
  const auto before_push = std::chrono::steady_clock::now();
  ASSERT_TRUE(standin.push(d.id, "task", R"({"id":"t1","workload":"echo","input":[1]})"));
  ASSERT_TRUE(standin.push(d.id, "task", R"({"id":"t2","workload":"echo","input":null})"));
  ASSERT_TRUE(standin.push(d.id, "job", R"({"job_id":"j1","envelope":{"x":1}})"));
  ASSERT_TRUE(standin.push(d.id, "approval", R"({"approval":"quarantined"})"));
  for (int i = 0; i < 4; ++i) client.read_json();
  // Each push is logged, in order, when its writing began; a frame the
  // stand-in reads carries when it was read.
  const auto pushed = standin.channel(d.id).pushed;
  ASSERT_EQ(pushed.size(), 4u);
  const char* const events[] = {"task", "task", "job", "approval"};
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(pushed[i].event, events[i]);
    EXPECT_GE(pushed[i].written_at, i == 0 ? before_push : pushed[i - 1].written_at);
    EXPECT_LE(pushed[i].written_at, std::chrono::steady_clock::now());
  }
  json reconciled = client.call({"4", "5", topic, "reconcile", {{"tasks", {"t1"}}}});
  EXPECT_EQ(reconciled,
            json::array({"4",
                         "5",
                         topic,
                         "phx_reply",
                         {{"status", "ok"},
                          {"response",
                           {{"drop", json::array()},
                            {"job", {{"job_id", "j1"}, {"envelope", {{"x", 1}}}}},
                            {"tasks",
                             {{{"id", "t1"}, {"workload", "echo"}, {"input", {1}}},
                              {{"id", "t2"}, {"workload", "echo"}, {"input", nullptr}}}}}}}}));
  EXPECT_EQ(client.call({"4",
                         "6",
                         topic,
                         "task_reject",
                         {{"reason", "the agent does not hold it"}, {"task_id", "t2"}}})[4],
            ok_reply());
  EXPECT_EQ(client.call({"4", "7", topic, "task_result", {{"result", 2}, {"task_id", "t1"}}})[4],
            ok_reply());
  EXPECT_EQ(client.call(
                {"4", "8", topic, "reconcile", {{"tasks", json::array()}}})[4]["response"]["tasks"],
            json::array());
  const auto frames = standin.channel(d.id).frames;
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.back().received_at, pushed.back().written_at);

  // Leaving is answered; a new join reports what the pushes set.
  EXPECT_EQ(client.call({"4", "9", topic, "phx_leave", json::object()})[4], ok_reply());
  EXPECT_TRUE(standin.wait_left(d.id, kLimit));
  json rejoined = client.call({"10", "10", topic, "phx_join", json::object()});
  EXPECT_EQ(rejoined[4]["response"]["approval"], "quarantined");
  EXPECT_EQ(rejoined[4]["response"]["job"]["job_id"], "j1");
  EXPECT_EQ(standin.channel(d.id).joins, 2u);
  // Pushes now carry the new join reference.
  ASSERT_TRUE(standin.push(d.id, "stop", R"({"reason":"x"})"));
  EXPECT_EQ(client.read_json()[0], "10");
}

TEST_F(ChannelTest, PushSendCloseAndDropReachTheDevice) {
  Enrolled d = enroll();
  const std::string topic = "device:" + d.id;
  EXPECT_FALSE(standin.push(d.id, "stop", "{}")) << "no connection yet";
  EXPECT_FALSE(standin.drop(d.id));

  {
    Client early;
    ASSERT_FALSE(early.open(standin.port(), target(d.token)));
    ASSERT_TRUE(standin.wait_connections(d.id, 1, kLimit));
    // Before a join a push has no join reference; the payload goes as given.
    ASSERT_TRUE(standin.push(d.id, "stop", R"({ "reason" : "x" })"));
    EXPECT_EQ(early.read().text, R"([null,null,")" + topic + R"(","stop",{ "reason" : "x" }])");
    ASSERT_TRUE(standin.push(d.id, "custom", "[1]", "elsewhere"));
    EXPECT_EQ(early.read().text, R"([null,null,"elsewhere","custom",[1]])");
    EXPECT_FALSE(standin.push(d.id, "stop", "{not json")) << "the payload must be JSON";
    ASSERT_TRUE(standin.send_raw(d.id, "{\"not\":\"a frame\"}"));
    EXPECT_EQ(early.read().text, "{\"not\":\"a frame\"}");
    ASSERT_TRUE(standin.send_raw(d.id, std::string("\x01\x02", 2), true));
    Message binary = early.read();
    EXPECT_TRUE(binary.binary);
    EXPECT_EQ(binary.text, std::string("\x01\x02", 2));
    // Closing with a code the device sees.
    EXPECT_FALSE(standin.close(d.id, 1005, "reserved"));
    EXPECT_FALSE(standin.close(d.id, 4000, std::string(124, 'r')));
    ASSERT_TRUE(standin.close(d.id, 4001, "go away"));
    Message closed = early.read();
    EXPECT_EQ(closed.error, websocket::error::closed);
    EXPECT_EQ(early.reason().code, 4001);
    EXPECT_EQ(early.reason().reason, "go away");
  }
  EXPECT_TRUE(standin.wait_channel(
      d.id, [](const ChannelState& s) { return !s.joined && s.connections == 1; }, kLimit));

  // A dropped connection ends without a close frame; what was queued before
  // the drop still arrives.
  auto client = joined(d);
  ASSERT_TRUE(standin.push(d.id, "approval", R"({"approval":"approved"})"));
  ASSERT_TRUE(standin.drop(d.id));
  json pushed = client->read_json();
  EXPECT_EQ(pushed, json::array({"1", nullptr, topic, "approval", {{"approval", "approved"}}}));
  Message cut = client->read();
  EXPECT_TRUE(cut.error);
  EXPECT_NE(cut.error, websocket::error::closed) << "a close frame came";
  EXPECT_TRUE(standin.wait_left(d.id, kLimit));

  // Hooks act on the newest connection.
  auto first = joined(d);
  auto second = joined(d);
  ASSERT_TRUE(standin.push(d.id, "stop", "{}"));
  EXPECT_EQ(second->read_json()[3], "stop");
  ChannelState state = standin.channel(d.id);
  EXPECT_EQ(state.connections, 4u);
  EXPECT_EQ(state.frames.back().connection, 4u);
}

TEST_F(ChannelTest, ScriptedAndHeldReplies) {
  Enrolled d = enroll();
  Enrolled other = enroll("other");
  const std::string topic = "device:" + d.id;
  const json refused = {{"status", "error"},
                        {"response", {{"reason", "rate_limited"}, {"retry_ms", 500}}}};
  EXPECT_FALSE(standin.script_reply({.event = ""}));
  EXPECT_FALSE(standin.script_reply({.event = "heartbeat", .payload = "{oops"}));
  ASSERT_TRUE(standin.script_reply(
      {.event = "phx_join", .device_id = d.id, .payload = refused.dump(), .times = 1}));

  Client client;
  ASSERT_FALSE(client.open(standin.port(), target(d.token)));
  EXPECT_EQ(client.call(join_frame(d.id)), json::array({"1", "1", topic, "phx_reply", refused}));
  EXPECT_FALSE(standin.channel(d.id).joined);
  EXPECT_EQ(standin.channel(d.id).joins, 0u);
  // Only once, and only for that device.
  Client bystander;
  ASSERT_FALSE(bystander.open(standin.port(), target(other.token)));
  ASSERT_TRUE(standin.script_reply(
      {.event = "phx_join",
       .device_id = d.id,
       .payload = R"({"status":"ok","response":{"heartbeat_sec":"soon","tasks":{}}})"}));
  EXPECT_EQ(bystander.call(join_frame(other.id))[4]["response"]["heartbeat_sec"], 15);
  // Wrong types go out as given; status "ok" still joins.
  json odd = client.call(join_frame(d.id, "2"));
  EXPECT_EQ(odd[4],
            json::parse(R"({"status":"ok","response":{"heartbeat_sec":"soon","tasks":{}}})"));
  EXPECT_TRUE(standin.wait_joined(d.id, kLimit));

  // A delayed reply comes after the reply to a later frame; one never sent
  // does not come at all.
  ASSERT_TRUE(standin.script_reply({.event = "heartbeat", .delay_ms = 500, .times = 1}));
  ASSERT_TRUE(standin.script_reply({.event = "inspect", .never = true}));
  ASSERT_FALSE(client.send({"2", "3", topic, "heartbeat", json::object()}));
  ASSERT_FALSE(client.send({"2", "4", topic, "inspect", json::object()}));
  ASSERT_FALSE(client.send({nullptr, "5", "phoenix", "heartbeat", json::object()}));
  EXPECT_EQ(client.read_json()[1], "5");
  EXPECT_EQ(client.read_json(), json::array({"2", "3", topic, "phx_reply", ok_reply()}));
  EXPECT_EQ(client.call({"2", "6", topic, "models", json::array()})[1], "6")
      << "the held inspect reply came";

  // The transport heartbeat is scripted through its own topic only.
  ASSERT_TRUE(standin.script_reply(
      {.event = "heartbeat", .topic = "phoenix", .payload = refused.dump(), .times = 1}));
  EXPECT_EQ(client.call({"2", "7", topic, "heartbeat", json::object()})[4], ok_reply());
  EXPECT_EQ(client.call({nullptr, "8", "phoenix", "heartbeat", json::object()})[4], refused);
  // Cleared scripts give the usual replies again.
  standin.clear_reply_scripts();
  EXPECT_EQ(client.call({"2", "9", topic, "inspect", json::object()})[4], ok_reply());

  // A held join reply joins when it goes out.
  ASSERT_TRUE(standin.script_reply({.event = "phx_join", .device_id = d.id, .delay_ms = 50}));
  ASSERT_FALSE(client.send(join_frame(d.id, "10")));
  EXPECT_EQ(client.read_json()[4]["status"], "ok");
  EXPECT_EQ(standin.channel(d.id).joins, 2u);
}

TEST_F(ChannelTest, MalformedMessagesAreLoggedAndIgnored) {
  Enrolled d = enroll();
  auto client = joined(d);
  struct Case {
    const char* what;
    std::string text;
    bool binary;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello", false, "not JSON"},
      {"an object", R"({"topic":"phoenix","event":"heartbeat"})", false,
       "not an array of five elements"},
      {"too short", R"(["1","2","phoenix","heartbeat"])", false, "not an array of five elements"},
      {"too long", R"(["1","2","phoenix","heartbeat",{},7])", false,
       "not an array of five elements"},
      {"number references", R"([1,2,"phoenix","heartbeat",{}])", false,
       "join_ref is neither text nor null"},
      {"number ref", R"([null,2,"phoenix","heartbeat",{}])", false, "ref is neither text nor null"},
      {"topic not text", R"([null,"2",null,"heartbeat",{}])", false, "topic is not text"},
      {"event not text", R"([null,"2","phoenix",{},{}])", false, "event is not text"},
      {"binary", R"([null,"2","phoenix","heartbeat",{}])", true, "a binary message"},
      {"binary, not UTF-8", "\xff\xfe", true, "a binary message"},
  };
  for (const auto& c : cases) ASSERT_FALSE(client->send(c.text, c.binary)) << c.what;
  // Still served: the next reply is the one to this heartbeat.
  EXPECT_EQ(client->call({nullptr, "99", "phoenix", "heartbeat", json::object()})[1], "99");
  ChannelState state = standin.channel(d.id);
  ASSERT_EQ(state.frames.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const ChannelFrame& f = state.frames[i + 1];
    EXPECT_EQ(f.text, cases[i].text);
    EXPECT_EQ(f.binary, cases[i].binary);
    EXPECT_EQ(f.problem, cases[i].problem);
    EXPECT_EQ(f.ref, std::nullopt);
  }
  EXPECT_TRUE(state.joined);

  // Messages up to 1 MiB are read; a longer one ends the connection.
  auto padded = [](std::size_t size) {
    std::string head = R"([null,"7","phoenix","heartbeat",{"pad":")";
    std::string tail = R"("}])";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(client->call(json::parse(padded(1 << 20)))[1], "7");
  ASSERT_FALSE(client->send(padded((1 << 20) + 1)));
  Message ended = client->read();
  EXPECT_EQ(ended.error, websocket::error::closed);
  EXPECT_EQ(client->reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(standin.wait_left(d.id, kLimit));
}

TEST_F(ChannelTest, WaitsEndOnTimeoutAndOnStop) {
  Enrolled d = enroll();
  EXPECT_FALSE(standin.wait_frames(d.id, 1, 20ms));
  EXPECT_FALSE(standin.wait_joined("dev-unknown", 20ms));
  EXPECT_TRUE(standin.wait_left("dev-unknown", 20ms));
  auto client = joined(d);
  ASSERT_FALSE(client->send({"1", "2", "device:" + d.id, "inspect", {{"cpu", "x"}}}));
  auto found = standin.wait_event(d.id, "inspect", kLimit);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 1u);
  EXPECT_EQ(json::parse(found->payload), json({{"cpu", "x"}}));
  EXPECT_FALSE(standin.wait_event(d.id, "inspect", 20ms, 2));
  EXPECT_FALSE(standin.wait_event(d.id, "inspect", 20ms, 0, "phoenix"));

  // A wait far longer than any test ends when the stand-in stops, and the
  // device no longer shows as connected.
  std::thread waiter([&] { EXPECT_FALSE(standin.wait_frames(d.id, 100, std::chrono::hours(1))); });
  standin.stop();
  waiter.join();
  EXPECT_FALSE(standin.channel(d.id).joined);
  EXPECT_FALSE(standin.devices().at(0).connected);
  ASSERT_TRUE(standin.start());
  EXPECT_TRUE(standin.wait_frames(d.id, 2, 20ms)) << "waits work again after a restart";
}

TEST_F(ChannelTest, HttpHooks) {
  Enrolled d = enroll();
  const std::string base = "/standin/devices/" + d.id;
  auto refused = hook("POST", base + "/push", {{"event", "stop"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << "not connected";

  auto script = hook("POST", "/standin/replies",
                     {{"event", "phx_join"},
                      {"payload", {{"status", "ok"}, {"response", {{"heartbeat_sec", 1}}}}},
                      {"times", 1}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  Client client;
  ASSERT_FALSE(client.open(standin.port(), target(d.token)));
  EXPECT_EQ(client.call(join_frame(d.id))[4]["response"], json({{"heartbeat_sec", 1}}));
  auto waited = hook("POST", "/standin/wait", {{"device_id", d.id}, {"until", "joined"}});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  EXPECT_EQ(json::parse(waited->body),
            json({{"joined", true}, {"connections", 1}, {"joins", 1}, {"frames", 1}}));

  auto pushed = hook("POST", base + "/push",
                     {{"event", "task"}, {"payload", {{"id", "t1"}, {"workload", "w"}}}});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200);
  EXPECT_EQ(
      client.read_json(),
      json::array({"1", nullptr, "device:" + d.id, "task", {{"id", "t1"}, {"workload", "w"}}}));
  ASSERT_TRUE(hook("POST", base + "/push", {{"event", "stop"}}));
  EXPECT_EQ(client.read_json()[4], json::object()) << "the payload defaults to {}";
  ASSERT_TRUE(hook("POST", base + "/send", {{"text", "raw"}}));
  EXPECT_EQ(client.read().text, "raw");

  ASSERT_FALSE(client.send({"1", "2", "device:" + d.id, "task_reject", {{"task_id", "t1"}}}));
  auto event = hook("POST", "/standin/wait",
                    {{"device_id", d.id}, {"until", "event"}, {"event", "task_reject"}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, 200);
  json frame = json::parse(event->body);
  EXPECT_EQ(frame["index"], 1);
  EXPECT_EQ(frame["ref"], "2");
  EXPECT_EQ(frame["payload"], json({{"task_id", "t1"}}));
  client.read_json();

  auto log = hook("GET", base + "/channel");
  ASSERT_TRUE(log);
  json channel = json::parse(log->body);
  EXPECT_EQ(channel["joined"], true);
  ASSERT_EQ(channel["frames"].size(), 2u);
  EXPECT_EQ(channel["frames"][0]["text"], join_frame(d.id).dump());
  EXPECT_EQ(channel["frames"][0]["problem"], "");
  EXPECT_EQ(channel["frames"][1]["connection"], 1);

  auto late = hook("POST", "/standin/wait",
                   {{"device_id", d.id}, {"until", "frames"}, {"count", 3}, {"timeout_ms", 20}});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);

  ASSERT_TRUE(hook("POST", base + "/close", {{"code", 4002}, {"reason", "bye"}}));
  EXPECT_EQ(client.read().error, websocket::error::closed);
  EXPECT_EQ(client.reason().code, 4002);
  auto gone = hook("POST", "/standin/wait", {{"device_id", d.id}, {"until", "left"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200);

  auto again = joined(d);
  ASSERT_TRUE(hook("POST", base + "/drop"));
  EXPECT_TRUE(again->read().error);
  ASSERT_TRUE(hook("DELETE", "/standin/replies"));

  struct Bad {
    const char* what;
    std::string method, path;
    json body;
    int status;
  };
  const std::vector<Bad> bad = {
      {"unknown device", "POST", "/standin/devices/dev-0/push", {{"event", "x"}}, 404},
      {"unknown action", "POST", base + "/poke", json::object(), 404},
      {"unknown read", "GET", base + "/frames", json::object(), 404},
      {"push without event", "POST", base + "/push", json::object(), 422},
      {"close code", "POST", base + "/close", {{"code", 1006}}, 422},
      {"close code not a number", "POST", base + "/close", {{"code", "x"}}, 422},
      {"send without text", "POST", base + "/send", {{"binary", true}}, 422},
      {"script without event", "POST", "/standin/replies", {{"never", true}}, 422},
      {"script never not a flag", "POST", "/standin/replies", {{"event", "x"}, {"never", 1}}, 422},
      {"wait for nothing", "POST", "/standin/wait", {{"device_id", d.id}, {"until", "rain"}}, 422},
      {"wait without device", "POST", "/standin/wait", {{"until", "joined"}}, 422},
      {"wait for no event",
       "POST",
       "/standin/wait",
       {{"device_id", d.id}, {"until", "event"}},
       422},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto res = hook(b.method, b.path, b.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, b.status) << res->body;
  }
}

// A request over TLS that trusts only `ca` and checks the name `host`: the
// status, or -1 when TLS failed.
int https_call(std::uint16_t port, const std::string& ca, const std::string& host,
               http::verb method, const std::string& path, const std::string& body_in = "",
               std::string* body = nullptr) {
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return -2;
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return -1;
  http::request<http::string_body> req{method, path, 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = body_in;
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return -3;
  if (body) *body = res.body();
  return res.result_int();
}

TEST(ChannelTls, ServesHttpsAndWssWithTheGivenCertificate) {
  TempDir dir;
  auto ca = TestAuthority::create(dir.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto right = ca->issue("localhost", {"localhost", "127.0.0.1"});
  ASSERT_TRUE(right) << right.error().message();

  Standin standin(Options{.tls = *right});
  ASSERT_TRUE(standin.start());
  const auto port = standin.port();
  EXPECT_EQ(standin.base_url(), "https://127.0.0.1:" + std::to_string(port));
  std::string body;
  EXPECT_EQ(
      https_call(port, ca->ca_file(), "localhost", http::verb::get, "/standin/devices", "", &body),
      200);
  EXPECT_EQ(body, "[]");
  EXPECT_EQ(https_call(port, ca->ca_file(), "elsewhere.test", http::verb::get, "/standin/devices"),
            -1)
      << "a name the certificate lacks must fail verification";

  json redeem = {{"code", standin.issue_code()}, {"name", "tls-rig"}};
  ASSERT_EQ(https_call(port, ca->ca_file(), "127.0.0.1", http::verb::post,
                       "/api/v1/enrollment_codes/redeem", redeem.dump(), &body),
            200);
  json enrolled = json::parse(body);
  std::string id = enrolled["device"]["id"];

  // wss on the same port.
  asio::ssl::context trust(asio::ssl::context::tls_client);
  trust.load_verify_file(ca->ca_file());
  trust.set_verify_mode(asio::ssl::verify_peer);
  TlsClient client(trust);
  int status = 0;
  ASSERT_FALSE(client.open(port, target(enrolled["device_token"]), &status, "localhost"));
  EXPECT_EQ(status, 101);
  EXPECT_EQ(client.call(join_frame(id))[4]["status"], "ok");
  EXPECT_TRUE(standin.wait_joined(id, kLimit));
  ASSERT_TRUE(standin.close(id, 1000, "done"));
  EXPECT_EQ(client.read().error, websocket::error::closed);
  EXPECT_EQ(client.reason().code, 1000);
  EXPECT_TRUE(standin.wait_left(id, kLimit));

  // Plain HTTP on the TLS port gets nowhere.
  httplib::Client plain(standin.base_url().replace(0, 5, "http"));
  plain.set_read_timeout(10);
  EXPECT_FALSE(plain.Get("/standin/devices"));
}

TEST(ChannelTls, UnusableCertificatesAreRefusedAtStart) {
  TempDir dir;
  auto ca = TestAuthority::create(dir.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto one = ca->issue("one", {"localhost"});
  auto two = ca->issue("two", {"localhost"});
  ASSERT_TRUE(one && two);
  struct Case {
    const char* what;
    TlsOptions tls;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not PEM", {"junk", one->key_pem}, "the TLS certificate is not usable"},
      {"key not PEM", {one->certificate_pem, "junk"}, "the TLS key is not usable"},
      {"key of another certificate", {one->certificate_pem, two->key_pem}, "the TLS key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Standin standin(Options{.tls = c.tls});
    auto started = standin.start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), ::testing::HasSubstr(c.error));
  }
  auto missing = TlsOptions::from_files(dir / "none.pem", dir / "none.key");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("none.pem"));
}

}  // namespace
