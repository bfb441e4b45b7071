#include "agent/control/control.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/async.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A bare HTTP client over a real socket, so that a test controls every byte.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~Conn() { ::close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One reply; status 0 when the connection closed first.
  Reply read() {
    Reply r;
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return r;
    }
    auto end = pending_.find("\r\n\r\n");
    std::istringstream head(pending_.substr(0, end));
    pending_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      r.headers[name] = line.substr(colon + 2);
    }
    std::size_t length = std::stoul(r.headers["content-length"]);
    while (pending_.size() < length) {
      if (!fill()) break;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }
  // True when the server closed the connection without sending anything more.
  bool closed() { return pending_.empty() && !fill() && pending_.empty(); }

 private:
  bool fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

struct Call {
  std::string method = "GET";
  std::string path = "/v1/status";
  std::optional<std::string> host{};  // nullopt: the endpoint's address
  std::optional<std::string> auth{};  // nullopt: the right key
  std::vector<std::string> extra{};   // more header lines
};

base::async::Task<void> run_server(Server& server, base::Context ctx,
                                   std::promise<base::Status>& done) {
  done.set_value(co_await server.Run(ctx));
}

class Endpoint : public ::testing::Test {
 protected:
  void TearDown() override {
    if (running_) stop();
  }

  void start() {
    server.Dir = dir;
    server.HeaderLimit = header_limit;
    server.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    server.Open();
    ctx = base::Context::background().with_cancel();
    done = std::promise<base::Status>();
    result = done.get_future();
    base::async::spawn(runtime.executor(), run_server(server, ctx, done), "test");
    running_ = true;
    for (int i = 0; i < 1000 && !fs::exists(dir + "/control.json"); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    std::ifstream in(dir + "/control.json");
    std::stringstream text;
    text << in.rdbuf();
    file_text = text.str();
    json file = json::parse(file_text);
    address = file["address"];
    token = file["token"];
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  }

  base::Status stop() {
    ctx.cancel();
    running_ = false;
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }

  std::string request(const Call& c) {
    std::string text = c.method + " " + c.path + " HTTP/1.1\r\n";
    text += "Host: " + c.host.value_or(address) + "\r\n";
    const std::string auth = c.auth.value_or("Bearer " + token);
    if (!auth.empty()) text += "Authorization: " + auth + "\r\n";
    for (const auto& e : c.extra) text += e + "\r\n";
    return text + "\r\n";
  }

  Reply call(const Call& c) {
    Conn conn(port);
    conn.send(request(c));
    return conn.read();
  }

  testing::TempDir home;
  std::string dir = home / "tarnwick";
  std::chrono::milliseconds header_limit{0};
  base::async::Runtime runtime{2, 2};
  Server server;
  base::Context ctx = base::Context::background();
  std::promise<base::Status> done;
  std::future<base::Status> result;
  std::string file_text, address, token;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> logs;

 private:
  bool running_ = false;
};

const std::string kForbidden = "{\"error\":\"this is for the desktop app on this computer\"}\n";
const std::string kUnauthorized = "{\"error\":\"the key in control.json is needed\"}\n";
const std::string kNotFound = "{\"error\":\"no such call\"}\n";

TEST_F(Endpoint, RequestTable) {
  server.Status = [] {
    Status s;
    s.version = "0.7.0";
    s.device_id = "dev-1";
    s.name = "rig";
    s.server = "https://tarnwick.test";
    s.connected = true;
    s.paused = true;  // the endpoint's own flag wins
    s.can_run_jobs = true;
    s.models = R"({"runtime":null,"models":[],"installs":[]})";
    return s;
  };
  start();
  const std::string ok =
      R"({"version":"0.7.0","device_id":"dev-1","name":"rig","server":"https://tarnwick.test",)"
      R"("connected":true,"paused":false,"can_run_jobs":true,)"
      R"("models":{"runtime":null,"models":[],"installs":[]}})"
      "\n";
  struct Case {
    std::string what;
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {"status", {}, 200, ok},
      {"query plays no part", {.path = "/v1/status?x=1"}, 200, ok},
      {"empty origin", {.extra = {"Origin:"}}, 200, ok},
      {"localhost instead of the address",
       {.host = "localhost:" + std::to_string(port)},
       403,
       kForbidden},
      {"other port", {.host = "127.0.0.1:1"}, 403, kForbidden},
      {"an origin", {.extra = {"Origin: http://127.0.0.1"}}, 403, kForbidden},
      {"two hosts", {.extra = {"Host: " + address}}, 403, kForbidden},
      {"wrong host before wrong key", {.host = "evil.test", .auth = "Bearer x"}, 403, kForbidden},
      {"no key", {.auth = ""}, 401, kUnauthorized},
      {"wrong key", {.auth = "Bearer " + std::string(64, '0')}, 401, kUnauthorized},
      {"key with more", {.auth = "Bearer " + token + "0"}, 401, kUnauthorized},
      {"scheme in lower case", {.auth = "bearer " + token}, 401, kUnauthorized},
      {"wrong key before no such call", {.path = "/nope", .auth = "Bearer x"}, 401, kUnauthorized},
      {"GET pause", {.path = "/v1/pause"}, 404, kNotFound},
      {"POST status", {.method = "POST"}, 404, kNotFound},
      {"case matters", {.path = "/V1/STATUS"}, 404, kNotFound},
      {"trailing slash", {.path = "/v1/status/"}, 404, kNotFound},
      {"other method", {.method = "DELETE", .path = "/v1/pause"}, 404, kNotFound},
  };
  for (const auto& c : cases) {
    Reply r = call(c.call);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.what;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << c.what;
  }
}

TEST_F(Endpoint, ControlFileLivesAsLongAsTheRun) {
  // A stale .tmp with a wide mode is no reason for a readable key.
  fs::create_directories(dir);
  std::ofstream(dir + "/control.json.tmp") << "stale";
  ::chmod((dir + "/control.json.tmp").c_str(), 0666);
  start();
  EXPECT_TRUE(std::regex_match(
      file_text,
      std::regex(R"(\{"address":"127\.0\.0\.1:[0-9]{1,5}","token":"[0-9a-f]{64}","pid":)" +
                 std::to_string(::getpid()) + R"(\})")))
      << file_text;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/control.json.tmp"));

  // A kept-alive connection does not hold the stop up.
  Conn idle(port);
  idle.send(request({}));
  EXPECT_EQ(idle.read().status, 200);
  const std::string first_token = token;
  EXPECT_TRUE(stop().has_value());
  EXPECT_FALSE(fs::exists(dir + "/control.json"));
  EXPECT_TRUE(idle.closed());

  start();  // a fresh key each run
  EXPECT_NE(token, first_token);
}

TEST_F(Endpoint, SetUpFailuresLeaveNoControlFile) {
  std::ofstream(home / "file") << "x";
  server.Dir = home / "file/tarnwick";
  auto ctx2 = base::Context::background();
  std::promise<base::Status> failed;
  base::async::spawn(runtime.executor(), run_server(server, ctx2, failed), "test");
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto status = future.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("not a directory"), std::string::npos)
      << status.error().message();
}

TEST_F(Endpoint, PauseAndResumeAreRememberedAndRepeatsAreNoOps) {
  std::vector<bool> seen;
  server.OnPause = [&](bool p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  };
  start();
  const std::string marker = dir + "/paused";
  for (int i = 0; i < 2; ++i) {
    Reply r = call({.method = "POST", .path = "/v1/pause"});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json::parse(r.body)["paused"].get<bool>());
  }
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  server.Settle();
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_TRUE(json::parse(call({}).body)["paused"].get<bool>());

  // The pause outlives the process.
  stop();
  Server again;
  again.Dir = dir;
  again.Open();
  EXPECT_TRUE(again.Paused());

  start();
  EXPECT_TRUE(server.Paused());
  for (int i = 0; i < 2; ++i) {
    Reply r = call({.method = "POST", .path = "/v1/resume"});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(json::parse(r.body)["paused"].get<bool>());
  }
  EXPECT_FALSE(fs::exists(marker));
  server.Settle();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(Endpoint, AFolderNamedPausedReadsAsPaused) {
  fs::create_directories(dir + "/paused");
  Server s;
  s.Dir = dir;
  s.Open();
  EXPECT_TRUE(s.Paused());
  Server absent;
  EXPECT_FALSE(absent.Paused());
}

TEST_F(Endpoint, AMarkerThatCannotBeSavedKeepsTheOldState) {
  int calls = 0;
  server.OnPause = [&](bool) { ++calls; };
  // As root no mode keeps a file out; a non-empty folder in the way does.
  fs::create_directories(dir + "/paused.tmp/in-the-way");
  start();
  Reply r = call({.method = "POST", .path = "/v1/pause"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"the change could not be saved on this computer\"}\n");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_FALSE(server.Paused());
  EXPECT_EQ(calls, 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("could not remember the pause: open ")) << logs[0];
  }
  stop();

  // A marker that cannot be removed keeps the agent paused.
  fs::remove_all(dir + "/paused.tmp");
  fs::create_directories(dir + "/paused/in-the-way");
  start();
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(call({.method = "POST", .path = "/v1/resume"}).status, 500);
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(calls, 0);
}

TEST_F(Endpoint, OnPauseSeesChangesInTheirOrder) {
  std::vector<bool> seen;
  std::mutex seen_mu;
  server.OnPause = [&](bool p) {
    // Widen the window in which a later change could overtake this one.
    std::this_thread::sleep_for(std::chrono::microseconds(std::random_device()() % 2000));
    std::lock_guard lock(seen_mu);
    seen.push_back(p);
  };
  start();
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 pick(static_cast<unsigned>(t));
      for (int i = 0; i < 25; ++i) {
        call({.method = "POST", .path = pick() % 2 ? "/v1/pause" : "/v1/resume"});
      }
    });
  }
  for (auto& c : clients) c.join();
  server.Settle();
  std::lock_guard lock(seen_mu);
  ASSERT_FALSE(seen.empty());
  // Every change flips the flag, so the calls alternate, starting with a pause.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 == 0) << i;
  EXPECT_EQ(seen.back(), server.Paused());
  EXPECT_EQ(fs::exists(dir + "/paused"), server.Paused());
}

// A change that takes long to carry out (the model runtimes stopping) holds
// no call: the pause is answered at once, and later calls and changes too,
// while the slow one goes on; the changes still reach OnPause in order.
TEST_F(Endpoint, ASlowPauseHoldsNoCall) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  const auto release = [&] {
    {
      std::lock_guard lock(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
  };
  std::vector<bool> seen;
  server.OnPause = [&](bool p) {
    if (p) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait_for(lock, 30s, [&] { return open; });
    }
    std::lock_guard lock(mu);
    seen.push_back(p);
  };
  start();
  // Released however the test ends, so that the endpoint can stop.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } released{release};
  const struct {
    std::string method, path;
    bool paused;
  } calls[] = {
      {"POST", "/v1/pause", true},  {"GET", "/v1/status", true}, {"POST", "/v1/resume", false},
      {"GET", "/v1/status", false}, {"POST", "/v1/pause", true},
  };
  for (const auto& c : calls) {
    Reply r = call({.method = c.method, .path = c.path});
    ASSERT_EQ(r.status, 200) << c.path << " is answered while the first pause is carried out";
    EXPECT_EQ(json::parse(r.body)["paused"], c.paused) << c.path;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << "the first change is still being carried out";
  }
  release();
  server.Settle();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

// The answer is written once per change, not once per call.
TEST_F(Endpoint, TheStatusIsWrittenOncePerChange) {
  std::atomic<int> written = 0;
  std::atomic<bool> connected = false;
  server.Status = [&] {
    ++written;
    Status s;
    s.connected = connected.load();
    return s;
  };
  start();
  const auto connected_now = [&] { return json::parse(call({}).body)["connected"].get<bool>(); };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(connected_now());
  EXPECT_EQ(written.load(), 1);
  connected = true;
  EXPECT_FALSE(connected_now()) << "nothing told the endpoint";
  server.Changed();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(connected_now());
  EXPECT_EQ(written.load(), 2);
  // A change of the pause is a change too; a repeat is not.
  EXPECT_EQ(call({.method = "POST", .path = "/v1/pause"}).status, 200);
  EXPECT_EQ(call({.method = "POST", .path = "/v1/pause"}).status, 200);
  EXPECT_TRUE(json::parse(call({}).body)["paused"].get<bool>());
  EXPECT_EQ(written.load(), 3);
}

TEST_F(Endpoint, StatusWithoutCallback) {
  start();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder Run made
  Reply r = call({});
  EXPECT_EQ(r.body, R"({"version":"","device_id":"","name":"","server":"","connected":false,)"
                    R"("paused":false,"can_run_jobs":false,"models":null})"
                    "\n");
}

TEST(StatusJSON, ModelsThatAreNotExactlyOneJSONValueAreWrittenAsNull) {
  const struct {
    std::string models;
    std::string want;
  } cases[] = {
      {R"({"runtime":true})", R"({"runtime":true})"},
      {"[1,2]", "[1,2]"},
      {std::string("[1]\0", 4), "null"},
      {std::string("[1]\0[2]", 7), "null"},
      {std::string("\0", 1), "null"},
      {"\xEF\xBB\xBF[1]", "null"},
      {"[1] [2]", "null"},
      {"", "null"},
      {"{\"a\":\"\xff\"}", "null"},
      {"not json", "null"},
  };
  for (const auto& c : cases) {
    Status s;
    s.models = c.models;
    const std::string text = ToJSON(s);
    const std::string tail = ",\"models\":" + c.want + "}";
    EXPECT_TRUE(text.ends_with(tail)) << text;
  }
}

TEST_F(Endpoint, BadRequestsAreAnsweredOrDroppedAndServingGoesOn) {
  header_limit = 150ms;
  start();
  {
    // A body is not read; the answer comes and the connection closes.
    Conn c(port);
    Call with_body{.method = "POST",
                   .path = "/v1/pause",
                   .extra = {"Content-Length: 5", "Content-Type: text/plain"}};
    c.send(request(with_body) + "hello");
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(c.closed());
  }
  {
    // However large the body, the call is carried out as without one.
    Conn c(port);
    Call big{.method = "POST", .path = "/v1/resume", .extra = {"Content-Length: 2000000"}};
    c.send(request(big) + std::string(4096, 'x'));
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("paused":false)"), std::string::npos) << r.body;
    EXPECT_FALSE(server.Paused());
    EXPECT_TRUE(c.closed());
  }
  {
    Conn c(port);
    c.send(request({.extra = {"X-Big: " + std::string(64 * 1024, 'a')}}));
    Reply r = c.read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
  }
  {
    Conn c(port);
    c.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c.read().status, 400);
  }
  {
    // Headers that never end are cut off at the limit without an answer.
    Conn c(port);
    c.send("GET /v1/status HTTP/1.1\r\nHost: " + address + "\r\n");
    EXPECT_TRUE(c.closed());
  }
  {
    // The limit is each request's own: a connection whose calls keep coming
    // stays open past it, and is cut once it waits too long again.
    Conn c(port);
    for (int i = 0; i < 6; ++i) {
      c.send(request({}));
      EXPECT_EQ(c.read().status, 200) << "call " << i;
      std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(c.closed());
  }
  {
    // Two requests on one connection, the second in the same packet.
    Conn c(port);
    c.send(request({}) + request({.path = "/v1/nope"}));
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(c.read().status, 404);
  }
  EXPECT_EQ(call({}).status, 200);
  EXPECT_TRUE(stop().has_value());
}

}  // namespace
}  // namespace tarnwick::control
