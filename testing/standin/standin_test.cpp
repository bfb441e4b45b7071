#include "testing/standin/standin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using tarnwick::testing::standin::Clock;
using tarnwick::testing::standin::Options;
using tarnwick::testing::standin::Scripted;
using tarnwick::testing::standin::Standin;

const std::regex kCodeForm("TW(-[A-HJ-NP-Z2-9]{4}){3}");
const std::regex kTokenForm("twd_[A-Za-z0-9_-]{43}");
const std::regex kDeviceIdForm("dev-[0-9a-f]{16}");
const std::regex kKeyForm("[0-9a-f]{64}");
constexpr const char* kRedeem = "/api/v1/enrollment_codes/redeem";

json redeem_body(const std::string& code, const std::string& name = "lab-pc") {
  return {{"code", code}, {"name", name}, {"platform", "linux"}, {"hardware_id", "hw-1"}};
}

json parsed(const httplib::Result& res) {
  return json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

// A client that never waits long on a stand-in that went quiet.
httplib::Client client_for(const Standin& standin) {
  httplib::Client client(standin.base_url());
  client.set_read_timeout(10);
  client.set_connection_timeout(5);
  return client;
}

// Raw HTTP from a chosen loopback source address to 127.0.0.1:port: sends
// `head`, and, once the server answered "100 Continue" when `body_after_continue`
// is set, the body. Returns everything read until the server closes.
std::string raw_exchange(const char* source, std::uint16_t port, const std::string& head,
                         const std::string& body_after_continue = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string got;
  auto read_until = [&](std::string_view marker) {
    char chunk[4096];
    while (marker.empty() || got.find(marker) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return "connect failed";
  }
  if (!body_after_continue.empty()) {
    read_until("\r\n\r\n");
    if (got.starts_with("HTTP/1.1 100")) {
      ::send(fd, body_after_continue.data(), body_after_continue.size(), MSG_NOSIGNAL);
    }
  }
  read_until("");
  ::close(fd);
  return got;
}

std::string raw_post(const char* source, std::uint16_t port, const std::string& path,
                     const std::string& body) {
  return raw_exchange(source, port,
                      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A started stand-in and a client for it.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start()) << "the stand-in did not start";
    client_ = std::make_unique<httplib::Client>(client_for(standin));
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "application/json");
  }
  httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
  httplib::Result redeem(const json& body) { return post(kRedeem, body.dump()); }
  httplib::Client& http() { return *client_; }

  Standin standin;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StandinTest, RedeemEnrolsOnceAndTheCodeIsThenRefused) {
  std::string code = standin.issue_code();
  EXPECT_TRUE(std::regex_match(code, kCodeForm)) << "the code has the wrong form";
  EXPECT_FALSE(standin.code_used(code));

  auto res = redeem(redeem_body(code, "Ada's PC"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json reply = parsed(res);
  ASSERT_TRUE(reply.is_object());
  std::string id = reply["device"].value("id", "");
  std::string token = reply.value("device_token", "");
  EXPECT_TRUE(std::regex_match(id, kDeviceIdForm)) << id;
  EXPECT_EQ(reply["device"].value("name", ""), "Ada's PC");
  EXPECT_TRUE(std::regex_match(token, kTokenForm)) << "the device token has the wrong form";
  EXPECT_EQ(reply.value("manifest_key", ""), standin.manifest_key());
  EXPECT_TRUE(std::regex_match(standin.manifest_key(), kKeyForm)) << standin.manifest_key();
  EXPECT_TRUE(standin.code_used(code));

  auto devices = standin.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, id);
  EXPECT_EQ(devices[0].name, "Ada's PC");
  EXPECT_EQ(devices[0].platform, "linux");
  EXPECT_EQ(devices[0].hardware_id, "hw-1");
  EXPECT_TRUE(devices[0].token == token) << "the stored token differs from the one handed out";
  EXPECT_FALSE(devices[0].connected);

  auto again = redeem(redeem_body(code));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(parsed(again),
            json({{"error", "not_found"}, {"detail", "unknown, used or expired code"}}));
  auto unknown = redeem(redeem_body("TW-AAAA-BBBB-CCCC"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(standin.devices().size(), 1u);

  // A second device gets its own id and token; hardware_id may be left out.
  json second = {{"code", standin.issue_code()}, {"name", "b"}, {"platform", "linux"}};
  auto other = redeem(second);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200);
  json other_reply = parsed(other);
  EXPECT_NE(other_reply["device"].value("id", ""), id);
  EXPECT_FALSE(other_reply.value("device_token", "") == token) << "two devices share a token";
  ASSERT_EQ(standin.devices().size(), 2u);
  EXPECT_EQ(standin.devices()[1].hardware_id, "");
}

TEST_F(StandinTest, MalformedRedeemIsInvalidAndKeepsTheCode) {
  std::string code = standin.issue_code();
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"not JSON", "code=" + code},
      {"empty body", ""},
      {"an array", json::array({code, "pc"}).dump()},
      {"no code", json({{"name", "pc"}, {"platform", "linux"}}).dump()},
      {"code not text", json({{"code", 12}, {"name", "pc"}}).dump()},
      {"no name", json({{"code", code}, {"platform", "linux"}}).dump()},
      {"name not text", json({{"code", code}, {"name", {{"x", 1}}}}).dump()},
      {"name empty", json({{"code", code}, {"name", ""}}).dump()},
      {"platform not text", json({{"code", code}, {"name", "pc"}, {"platform", 7}}).dump()},
      {"hardware_id not text",
       json({{"code", code}, {"name", "pc"}, {"hardware_id", true}}).dump()},
      {"invalid UTF-8", "{\"code\":\"" + code + "\",\"name\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(kRedeem, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    json reply = parsed(res);
    EXPECT_EQ(reply.value("error", ""), "invalid");
    EXPECT_FALSE(reply.value("detail", "").empty());
  }
  // None of them burnt the code, and none counted as a guess.
  EXPECT_FALSE(standin.code_used(code));
  auto res = redeem(redeem_body(code));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(StandinRateLimit, FailedTriesFromOneAddressAreLimitedForAMinute) {
  std::atomic<Clock::rep> ticks{0};
  auto advance = [&](std::chrono::milliseconds d) {
    ticks += std::chrono::duration_cast<Clock::duration>(d).count();
  };
  Standin standin(Options{.now = [&] { return Clock::time_point(Clock::duration(ticks.load())); }});
  ASSERT_TRUE(standin.start());
  auto client = client_for(standin);
  auto try_code = [&](const std::string& code) {
    return client.Post(kRedeem, redeem_body(code).dump(), "application/json");
  };

  for (int i = 0; i < 5; ++i) {
    auto res = try_code("TW-AAAA-AAAA-AAAA");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << "try " << i;
    advance(std::chrono::seconds(1));
  }
  // 5 s after the last failure, the first one is 9 s behind: 51 s to go.
  advance(std::chrono::seconds(4));
  std::string code = standin.issue_code();
  auto limited = try_code(code);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  json reply = parsed(limited);
  EXPECT_EQ(reply.value("error", ""), "rate_limited");
  EXPECT_FALSE(reply.value("detail", "").empty());
  EXPECT_EQ(reply.value("retry_ms", std::int64_t{0}), 51000);
  EXPECT_FALSE(standin.code_used(code)) << "a limited try must not burn the code";

  // Another address is not limited by this one's failures.
  std::string other = standin.issue_code();
  std::string raw = raw_post("127.0.0.2", standin.port(), kRedeem, redeem_body(other).dump());
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, raw.find('\r'));
  EXPECT_TRUE(standin.code_used(other));

  // Once the oldest failure leaves the window, one more try is let through.
  advance(std::chrono::milliseconds(51000));
  auto through = try_code(code);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->status, 200);
  auto wrong = try_code("TW-AAAA-AAAA-AAAA");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 404);
  auto limited_again = try_code(standin.issue_code());
  ASSERT_TRUE(limited_again);
  EXPECT_EQ(limited_again->status, 429);
  EXPECT_EQ(parsed(limited_again).value("retry_ms", std::int64_t{0}), 1000);
}

TEST_F(StandinTest, ScriptedReplyStandsInForTheHandlerAsOftenAsAsked) {
  standin.script("POST", kRedeem, {.status = 503, .body = R"({"error":"busy"})", .times = 2});
  std::string code = standin.issue_code();
  for (int i = 0; i < 2; ++i) {
    auto res = redeem(redeem_body(code));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, R"({"error":"busy"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_FALSE(standin.code_used(code));
  auto real = redeem(redeem_body(code));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);

  // Until cleared; also for a path nobody serves; other methods untouched.
  standin.script("GET", "/api/v1/nothing", {.status = 200, .body = "[1]"});
  for (int i = 0; i < 3; ++i) {
    auto res = get("/api/v1/nothing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "[1]");
  }
  auto other_method = post("/api/v1/nothing", "{}");
  ASSERT_TRUE(other_method);
  EXPECT_EQ(other_method->status, 404);
  standin.clear_scripts();
  auto cleared = get("/api/v1/nothing");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 404);
  EXPECT_EQ(parsed(cleared), json({{"error", "not_found"}}));

  // Scripted requests are still seen.
  EXPECT_EQ(standin.requests().size(), 8u);
  EXPECT_THROW(standin.script("GET", "/standin/devices", {}), std::invalid_argument);
}

TEST_F(StandinTest, ScriptedFaultsReachTheClient) {
  const std::string body = R"({"device":{"id":"dev-0000000000000000"}})";
  struct Case {
    const char* what;
    Scripted reply;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"dropped", {.drop = true}, false},
      {"cut short", {.status = 200, .body = body, .cut_after = 10}, false},
      {"cut at zero", {.status = 200, .body = body, .cut_after = 0}, false},
      {"cut past the end", {.status = 200, .body = body, .cut_after = 500}, false},
      {"delayed", {.status = 502, .body = "{}", .delay_ms = 50}, true},
      {"dropped late", {.delay_ms = 50, .drop = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin.clear_scripts();
    standin.script("POST", kRedeem, c.reply);
    auto res = redeem(redeem_body("TW-AAAA-AAAA-AAAA"));
    EXPECT_EQ(static_cast<bool>(res), c.answered) << httplib::to_string(res.error());
    if (res) {
      EXPECT_EQ(res->status, c.reply.status);
    }
  }
  // The server is fine after all that.
  standin.clear_scripts();
  auto res = redeem(redeem_body(standin.issue_code()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(StandinTest, ScriptHooks) {
  auto set = post("/standin/script", json({{"method", "POST"},
                                           {"path", kRedeem},
                                           {"status", 500},
                                           {"body", {{"error", "boom"}}},
                                           {"times", 1}})
                                         .dump());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  auto scripted = redeem(redeem_body("x"));
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 500);
  EXPECT_EQ(parsed(scripted), json({{"error", "boom"}}));
  auto after = redeem(redeem_body("x"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404) << "times=1 applies once";

  ASSERT_TRUE(post(
      "/standin/script",
      json({{"method", "GET"}, {"path", "/x"}, {"body", "not json"}, {"drop", false}}).dump()));
  auto text_body = get("/x");
  ASSERT_TRUE(text_body);
  EXPECT_EQ(text_body->status, 200);
  EXPECT_EQ(text_body->body, "not json");
  ASSERT_TRUE(
      post("/standin/script", json({{"method", "GET"}, {"path", "/x"}, {"drop", true}}).dump()));
  EXPECT_FALSE(get("/x")) << "the latest script wins";
  ASSERT_TRUE(post(
      "/standin/script",
      json({{"method", "GET"}, {"path", "/y"}, {"cut_after", 3}, {"body", "[1,2,3]"}}).dump()));
  EXPECT_FALSE(get("/y"));

  auto cleared = http().Delete("/standin/script");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  auto gone = get("/x");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  const std::vector<json> wrong = {
      json::array(),
      {{"path", "/x"}},
      {{"method", "GET"}},
      {{"method", "GET"}, {"path", "x"}},
      {{"method", "GET"}, {"path", "/standin/devices"}},
      {{"method", "GET"}, {"path", "/x"}, {"status", 99}},
      {{"method", "GET"}, {"path", "/x"}, {"status", 600}},
      {{"method", "GET"}, {"path", "/x"}, {"status", "500"}},
      {{"method", "GET"}, {"path", "/x"}, {"delay_ms", -1}},
      {{"method", "GET"}, {"path", "/x"}, {"delay_ms", 1.5}},
      {{"method", "GET"}, {"path", "/x"}, {"drop", 1}},
      {{"method", "GET"}, {"path", "/x"}, {"cut_after", "3"}},
      {{"method", "GET"}, {"path", "/x"}, {"times", -2}},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.dump());
    auto res = post("/standin/script", w.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(parsed(res).value("error", ""), "invalid");
  }
  auto untouched = get("/x");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->status, 404) << "a refused script must not be added";
}

TEST_F(StandinTest, HooksShowStateAndStayOutOfTheLog) {
  auto issued = post("/standin/enrollment_codes", "");
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200);
  std::string code = parsed(issued).value("code", "");
  EXPECT_TRUE(std::regex_match(code, kCodeForm)) << "the code has the wrong form";

  auto none = get("/standin/devices");
  ASSERT_TRUE(none);
  EXPECT_EQ(parsed(none), json::array());

  auto enrolled = redeem(redeem_body(code, "rig"));
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 200);
  std::string token = parsed(enrolled).value("device_token", "");

  auto listed = get("/standin/devices");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(parsed(listed), json::array({{{"id", standin.devices().at(0).id},
                                          {"name", "rig"},
                                          {"platform", "linux"},
                                          {"hardware_id", "hw-1"},
                                          {"connected", false}}}));
  EXPECT_EQ(listed->body.find(token), std::string::npos) << "the devices hook shows a token";

  auto unknown = get("/api/v1/unknown?x=1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(parsed(unknown), json({{"error", "not_found"}}));
  auto wrong_method = get(kRedeem);
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404);

  auto log = get("/standin/requests");
  ASSERT_TRUE(log);
  EXPECT_EQ(parsed(log),
            json::array({
                {{"method", "POST"}, {"path", kRedeem}, {"body", redeem_body(code, "rig").dump()}},
                {{"method", "GET"}, {"path", "/api/v1/unknown"}, {"body", ""}},
                {{"method", "GET"}, {"path", kRedeem}, {"body", ""}},
            }));
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].query, "x=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  standin.clear_requests();
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(StandinTest, HttpEdges) {
  // Over the body limit: refused as soon as the length is announced.
  std::string too_big = raw_exchange(
      "127.0.0.1", standin.port(),
      std::string("POST ") + kRedeem +
          " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n");
  EXPECT_TRUE(too_big.starts_with("HTTP/1.1 413")) << too_big.substr(0, 40);
  EXPECT_THAT(too_big, ::testing::HasSubstr(R"("error":"too_large")"));
  auto at_limit = post(kRedeem, std::string(std::size_t{1} << 20, ' '));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 422);

  // curl asks before sending a larger body.
  std::string body = redeem_body(standin.issue_code()).dump();
  std::string reply = raw_exchange("127.0.0.1", standin.port(),
                                   std::string("POST ") + kRedeem +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                       "Expect: 100-continue\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n",
                                   body);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200"))
      << reply.substr(0, 40);

  // Several requests on one kept-alive connection.
  http().set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = get("/standin/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // Not HTTP at all.
  std::string garbage = raw_exchange("127.0.0.1", standin.port(), "HELLO\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage.substr(0, 40);
}

TEST(StandinLifecycle, PortsAndRestart) {
  Standin first;
  ASSERT_TRUE(first.start());
  EXPECT_NE(first.port(), 0);
  EXPECT_EQ(first.base_url(), "http://127.0.0.1:" + std::to_string(first.port()));
  EXPECT_FALSE(first.start()) << "started twice";

  Standin second;
  auto busy = second.start(first.port());
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().message(), ::testing::HasSubstr("cannot listen on 127.0.0.1:"));

  std::uint16_t port = first.port();
  first.stop();
  ASSERT_TRUE(second.start(port)) << "the port was not released";
  auto client = client_for(second);
  auto res = client.Get("/standin/devices");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  second.stop();
  ASSERT_TRUE(second.start()) << "a stopped stand-in starts again";
}

// The program, run as scripts/try runs it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn_standin(const std::vector<std::string>& args) {
  std::string program = std::string(TARNWICK_BIN_DIR) + "/tarnwick-standin";
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The program starts with the usual signal dispositions, not this test's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_all(int fd) {
  std::string all;
  char chunk[1024];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandinProgram, ServesOnTheAnnouncedPortAndStopsOnSignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Child child = spawn_standin({"--port", "0"});
    ASSERT_GT(child.pid, 0);
    std::string line = read_line(child.out);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
        << line;
    httplib::Client client("http://127.0.0.1:" + m[1].str());
    client.set_read_timeout(10);
    auto res = client.Post("/standin/enrollment_codes", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ::kill(child.pid, signal_number);
    EXPECT_EQ(wait_exit(child.pid), 0);
    EXPECT_EQ(read_all(child.out), "");
    ::close(child.out);
    ::close(child.err);
  }
}

TEST(StandinProgram, BadFlagsExitWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port"},  {"--port", "abc"}, {"--port", "65536"}, {"--port=-1"},
      {"--port="}, {"--bogus"},       {"extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Child child = spawn_standin(args);
    ASSERT_GT(child.pid, 0);
    std::string out = read_all(child.out);
    std::string err = read_all(child.err);
    EXPECT_EQ(wait_exit(child.pid), 2);
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, ::testing::StartsWith("tarnwick-standin: "));
    ::close(child.out);
    ::close(child.err);
  }
}

}  // namespace
