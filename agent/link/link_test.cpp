// The link against the stand-in service over real WebSockets on loopback:
// the join, heartbeats and readings, every event of the device channel and
// its answer, the ends of a session, reconnects with their backoff, TLS, and
// the token kept out of every log line.
#include "agent/link/link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/enroll/enroll.hpp"
#include "agent/link/address.hpp"
#include "base/http.hpp"
#include "testing/standin/standin.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::link {
namespace {

using namespace std::chrono_literals;
using base::Context;
using nlohmann::json;
using testing::standin::ChannelFrame;
using testing::standin::Options;
using testing::standin::ReplyScript;
using testing::standin::Standin;

// How long a test waits for something that should happen (an upper bound,
// never a measurement).
constexpr std::chrono::milliseconds kWait = 10s;
// How long it watches for something that must not happen.
constexpr std::chrono::milliseconds kQuiet = 300ms;

// The link's log, as lines a test can wait for.
class Log {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  bool wait(std::string_view part, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return count_locked(part) >= count; });
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu_);
    return count_locked(part);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::size_t count_locked(std::string_view part) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Holds a plug point until the test opens it or the call's context ends.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened; false when `ctx` ended first.
  bool wait(const Context& ctx) {
    auto reg = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts calls that are running now and waits for a number of them.
class Running {
 public:
  void enter() { change(+1); }
  void leave() { change(-1); }
  bool wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return now_ == n; });
  }
  int total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  // Until `total` calls have come and all have gone.
  bool wait_done(int total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return now_ == 0 && total_ == total; });
  }

 private:
  void change(int d) {
    std::lock_guard lock(mu_);
    now_ += d;
    if (d > 0) ++total_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int total_ = 0;
};

// What a test's plug points share with it. The plug points hold it too, so
// that work still running when a test ends finds it alive.
struct Shared {
  Gate gate;
  std::map<std::string, Gate> gates;  // filled before the link starts
  Running running, others;
  std::atomic<int> count = 0, other_count = 0;
  std::atomic<bool> flag = false;
  void note(std::string text) {
    std::lock_guard lock(mu);
    got.push_back(std::move(text));
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::vector<std::string> got;
};

base::async::Task<void> run_client(Client* client, Context ctx, std::promise<base::Status>* done) {
  done->set_value(co_await client->Run(std::move(ctx)));
}

class LinkTest : public ::testing::Test {
 public:
  explicit LinkTest(Options options = {}) : standin_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(standin_.start());
    const base::http::Client http(base::http::Options{.timeout = 10s});
    auto id = enroll::Redeem(Context::background(), http, standin_.base_url(),
                             standin_.issue_code(), "rig", std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    device_ = id->DeviceID;
    token_ = id->Token;
    client_.Server = standin_.base_url();
    client_.DeviceID = device_;
    client_.Token = token_;
    client_.Logf = [this](std::string_view line) { log_.add(line); };
    client_.Pool = &runtime_.pool();
    client_.MinBackoff = 1ms;
    client_.MaxBackoff = 4ms;
    // Readings only when a test asks for them: the service's 30 s are 30 h here.
    client_.Time.ServerSecond = 1h;
    client_.Time.Readings = 30h;
  }

  void TearDown() override {
    stop();
    s_->gate.open();
    for (auto& [name, gate] : s_->gates) gate.open();
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(token_), std::string::npos) << "the token reached the log";
      EXPECT_EQ(line.find(query_escape(token_)), std::string::npos) << "the token reached the log";
    }
  }

  void start() {
    ctx_ = Context::background().with_cancel();
    done_ = std::make_unique<std::promise<base::Status>>();
    ended_ = done_->get_future();
    base::async::spawn(runtime_.executor(), run_client(&client_, ctx_, done_.get()), "test");
  }
  // Ends Run and gives what it returned.
  std::optional<base::Status> stop() {
    if (!done_) return std::nullopt;
    ctx_.cancel();
    EXPECT_EQ(ended_.wait_for(kWait), std::future_status::ready) << "Run did not return";
    done_.reset();
    return ended_.get();
  }
  void joined() { ASSERT_TRUE(standin_.wait_joined(device_, kWait)); }
  // Starts the link and waits until it is joined and has sent its first readings.
  void connect() {
    start();
    joined();
    ASSERT_TRUE(event("heartbeat"));
  }

  // The first frame of `event` from index `from` on (device topic).
  std::optional<ChannelFrame> event(std::string_view name, std::size_t from = 0) {
    auto f = standin_.wait_event(device_, name, kWait, from, "device:" + device_);
    EXPECT_TRUE(f) << "no " << name << " from index " << from;
    return f;
  }
  // The events the agent sent on its device topic from index `from` on, now.
  std::vector<ChannelFrame> sent(std::size_t from = 0) {
    std::vector<ChannelFrame> out;
    for (const auto& f : standin_.channel(device_).frames) {
      if (f.index >= from && f.topic == "device:" + device_) out.push_back(f);
    }
    return out;
  }
  std::size_t frames() { return standin_.channel(device_).frames.size(); }
  static json body(const std::optional<ChannelFrame>& f) {
    return f ? json::parse(f->payload) : json();
  }
  void push(std::string_view event, std::string_view payload, std::string_view topic = {}) {
    ASSERT_TRUE(standin_.push(device_, event, payload, topic));
  }
  void script(ReplyScript s) { ASSERT_TRUE(standin_.script_reply(std::move(s))); }
  // Makes sure the stand-in has answered everything the link sent so far: it
  // answers in order, and the answer to this comes last.
  void settle() {
    const std::size_t from = frames();
    push("model_remove", R"({"id":"settle","order":{}})");
    ASSERT_TRUE(event("model_result", from));
  }
  // Until `holds` is true (checked every few milliseconds), at most kWait.
  static bool eventually(const std::function<bool()>& holds) {
    for (auto until = std::chrono::steady_clock::now() + kWait; !holds();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  Standin standin_;
  base::async::Runtime runtime_{2, 4};
  Client client_;
  Log log_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::string device_, token_;
  Context ctx_ = Context::background();
  std::unique_ptr<std::promise<base::Status>> done_;
  std::future<base::Status> ended_;
};

TEST_F(LinkTest, JoinsSendsHeartbeatsAndReadingsWithTheirReferences) {
  client_.Time.Heartbeat = 10ms;
  client_.Time.ServerSecond = 1ms;  // the service's 15 s readings interval becomes 15 ms
  client_.OnConnected = [s = s_](bool joined) { ++(joined ? s->count : s->other_count); };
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
  client_.Workloads["gpu-bench@1"] = [](const Context&, const std::string&) {
    return json::object();
  };
  client_.Workloads["cpu-hash@1"] = [](const Context&, const std::string&) {
    return json::object();
  };
  client_.Job = [](const Context&, const std::string&, const std::string&) {};
  client_.CanRunJobs = true;
  client_.Readings = [] {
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
  client_.Time.ServerSecond = 1ms;        // readings every 30 ms...
  client_.Time.ServerMillisecond = 1min;  // ...and the service's 90 s wait is days
  client_.Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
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

// Each way a session ends, and the reconnect that follows.
TEST_F(LinkTest, SessionsEndAsTheirCauseSaysAndTheLinkReconnects) {
  client_.Time.JoinWait = 200ms;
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
    connections = standin_.channel(device_).connections;
  }
}

// Messages that are no frames are dropped; the session goes on.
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

TEST_F(LinkTest, TasksRunOneAtATimeAndReportTheirOutcome) {
  client_.Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
                                             const std::string& in) -> base::Result<json> {
    s->note(in);
    s->running.enter();
    const bool opened = s->gate.wait(ctx);
    s->running.leave();
    if (!opened) return base::fail(*ctx.err());
    return json{{"hashes", 42}};
  };
  client_.Workloads["gpu-bench@1"] = [](const Context&, const std::string&) -> base::Result<json> {
    return base::fail("no accelerator here");
  };
  connect();
  std::size_t from = frames();

  // An unknown workload while idle: rejected, then readings at once.
  push("task", R"({"id":"t0","workload":"nope@1"})");
  auto f = event("task_reject", from);
  EXPECT_EQ(body(f), json::parse(R"({"reason":"this agent cannot run it now","task_id":"t0"})"));
  EXPECT_TRUE(event("heartbeat", f->index + 1));

  // A task runs; a second one and a job meanwhile are turned away.
  from = frames();
  push("task", R"({"id":"t1","workload":"cpu-hash@1","input":{ "n" : 1.50 }})");
  EXPECT_EQ(body(event("heartbeat", from))["state"], "running");
  ASSERT_TRUE(log_.wait("running task t1 (cpu-hash@1)"));
  ASSERT_TRUE(s_->running.wait(1));
  EXPECT_EQ(s_->notes(), std::vector<std::string>{R"({ "n" : 1.50 })"})
      << "the input passes byte-exact";
  from = frames();
  push("task", R"({"id":"t2","workload":"cpu-hash@1"})");
  f = event("task_reject", from);
  EXPECT_EQ(body(f)["task_id"], "t2");
  push("job", R"({"job_id":"j1","envelope":{}})");
  ASSERT_TRUE(log_.wait("a job arrived that this agent cannot take now: j1"));
  s_->gate.open();
  const auto result = event("task_result", from);
  EXPECT_EQ(body(result), json::parse(R"({"result":{"hashes":42},"task_id":"t1"})"));
  for (const auto& s : sent(from)) {
    if (s.index >= result->index) break;
    EXPECT_NE(s.event, "heartbeat") << "no readings for a rejection while busy";
  }
  EXPECT_TRUE(log_.wait("task t1 finished"));
  EXPECT_EQ(body(event("heartbeat", result->index + 1))["state"], "idle");

  // A workload's error is the reason, verbatim.
  from = frames();
  push("task", R"({"id":"t3","workload":"gpu-bench@1"})");
  EXPECT_EQ(body(event("task_reject", from)),
            json::parse(R"({"reason":"no accelerator here","task_id":"t3"})"));
  EXPECT_TRUE(log_.wait("task t3 could not be run: no accelerator here"));
}

TEST_F(LinkTest, StopEndsTheRunningTaskAndApprovalsAreLogged) {
  client_.Workloads["cpu-hash@1"] = [&](const Context& ctx,
                                        const std::string&) -> base::Result<json> {
    ctx.wait();
    return base::fail(*ctx.err());
  };
  connect();
  push("stop", R"({"reason":"maintenance"})");
  EXPECT_TRUE(log_.wait("told to stop (maintenance): nothing is running"));
  const std::size_t from = frames();
  push("task", R"({"id":"t1","workload":"cpu-hash@1"})");
  ASSERT_TRUE(log_.wait("running task t1"));
  push("stop", R"({"reason":"maintenance"})");
  EXPECT_TRUE(log_.wait("told to stop (maintenance): ending the running task"));
  EXPECT_EQ(body(event("task_reject", from)),
            json::parse(R"({"reason":"context canceled","task_id":"t1"})"));

  push("approval", R"({"approval":"quarantined"})");
  push("approval", R"({"approval":""})");
  push("approval", R"({"approval":"approved"})");
  EXPECT_TRUE(log_.wait(
      "hardware review: quarantined: the hardware reported differs from what was approved; this "
      "machine stays connected and gets no work until it is tested again or a reviewer has "
      "looked"));
  EXPECT_TRUE(log_.wait("hardware review: approved"));
  int verdicts = 0;
  for (const auto& line : log_.lines()) verdicts += line.starts_with("hardware review");
  EXPECT_EQ(verdicts, 2) << "an empty verdict is not logged";
}

TEST_F(LinkTest, JobsRunBesideTheSessionAndSendNothing) {
  client_.CanRunJobs = true;
  client_.Job = [s = s_](const Context& ctx, const std::string& id, const std::string& envelope) {
    s->note(id + " " + envelope);
    s->running.enter();
    s->gate.wait(ctx);
    s->running.leave();
  };
  connect();
  std::size_t from = frames();
  push("job", R"({"job_id":"j1","envelope":{"manifest" : "m",  "sig":"s"}})");
  auto readings = event("heartbeat", from);
  EXPECT_EQ(body(readings)["state"], "running");
  EXPECT_EQ(body(readings)["can_run_jobs"], true);
  ASSERT_TRUE(log_.wait("running job j1"));
  ASSERT_TRUE(s_->running.wait(1));
  EXPECT_EQ(s_->notes(), std::vector<std::string>{R"(j1 {"manifest" : "m",  "sig":"s"})"});
  from = frames();
  s_->gate.open();
  EXPECT_EQ(body(event("heartbeat", from))["state"], "idle");
  for (const auto& f : sent(from)) EXPECT_EQ(f.event, "heartbeat");
}

TEST_F(LinkTest, SideWorkRunsUnderItsLimitsAndOutlivesTheSession) {
  s_->gates["volumes"];
  client_.Access = [s = s_](const Context& ctx, const std::string& id,
                            const std::string& envelope) {
    s->note(id + " " + envelope);
    s->running.enter();
    s->gate.wait(ctx);
    s->running.leave();
  };
  client_.VolumeDelete = [s = s_](const Context& ctx, const std::string&, const std::string&) {
    s->others.enter();
    s->gates.at("volumes").wait(ctx);
    s->others.leave();
  };
  client_.AccessEnd = [s = s_](const std::string& id) { s->note("end " + id); };
  connect();
  push("access", R"({"session_id":")" + std::string(65, 's') + R"(","envelope":{}})");
  push("access", R"({"session_id":"","envelope":{}})");
  for (int i = 1; i <= 9; ++i) {
    push("access", R"({"session_id":"s)" + std::to_string(i) + R"(","envelope": {"n":)" +
                       std::to_string(i) + "}}");
  }
  for (int i = 1; i <= 5; ++i)
    push("volume_delete", R"({"volume_id":"v)" + std::to_string(i) + R"(","envelope":{}})");
  push("access_end", R"({"session_id":"s1"})");
  push("access_end", R"({"session_id":""})");
  ASSERT_TRUE(log_.wait("a session was ordered while 8 are open: it was not started"));
  ASSERT_TRUE(s_->running.wait(8));
  ASSERT_TRUE(s_->others.wait(4));
  ASSERT_TRUE(eventually([&] { return s_->notes().size() == 9; })) << "eight orders and one end";
  const auto notes = s_->notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), R"(s1 {"n":1})"), notes.end());
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "end s1"), 1);
  EXPECT_EQ(log_.count("a session was ordered while"), 1u) << "the 65-byte id is ignored silently";

  // A reconnect leaves them running; once one ends, the next order starts.
  ASSERT_TRUE(standin_.drop(device_));
  ASSERT_TRUE(standin_.wait_connections(device_, 2, kWait));
  joined();
  EXPECT_TRUE(s_->running.wait(8));
  s_->gate.open();
  s_->gates.at("volumes").open();
  ASSERT_TRUE(s_->running.wait(0));
  ASSERT_TRUE(s_->others.wait(0));
  push("access", R"({"session_id":"s10","envelope":{}})");
  ASSERT_TRUE(eventually([&] { return s_->running.total() == 9; }))
      << "the next order starts once there is room";
  EXPECT_EQ(log_.count("while 8 are open"), 1u);
  EXPECT_EQ(s_->others.total(), 4);
}

TEST_F(LinkTest, WithoutPlugPointsOrdersAreRefusedAsTheyShouldBe) {
  connect();
  const std::size_t from = frames();
  push("access", R"({"session_id":"s1","envelope":{}})");
  push("volume_delete", R"({"volume_id":"v1","envelope":{}})");
  push("model_remove", R"({"id":"m1","order":{"name":"x"}})");
  push("infer", R"({"id":"c1","model":"m","body":{}})");
  push("job", R"({"job_id":"j1","envelope":{}})");
  push("task", R"({"id":"t1","workload":"cpu-hash@1"})");
  EXPECT_TRUE(log_.wait("a session was ordered, but this agent gives none"));
  EXPECT_EQ(body(event("model_result", from)),
            json::parse(R"({"error":"no_runtime","id":"m1","ok":false})"));
  EXPECT_EQ(
      body(event("infer_result", from)),
      json::parse(
          R"({"id":"c1","status":404,"body":{"error":{"message":"this machine does not serve that model","type":"tarnwick_agent"}}})"));
  EXPECT_TRUE(log_.wait("a job arrived that this agent cannot take now: j1"));
  EXPECT_EQ(body(event("task_reject", from))["reason"], "this agent cannot run it now");
}

TEST_F(LinkTest, ModelOrdersAndModelReports) {
  client_.ModelOrder = [s = s_](const std::string& kind, const std::string& order) -> base::Status {
    s->note(kind + " " + order);
    if (kind == "remove") return base::fail("not_found");
    return {};
  };
  client_.Models = [s = s_] { return json{{"runtime", "none"}, {"n", ++s->count}}; };
  client_.ModelsChanged = std::make_shared<Signal>();
  connect();
  EXPECT_EQ(body(event("models")), json::parse(R"({"runtime":"none","n":1})")) << "after the join";
  std::size_t from = frames();
  push("model_install", R"({"id":"m1","order":{"name":"qwen", "url":"u"}})");
  push("model_remove", R"({"id":"m2","order":{"name":"qwen"}})");
  push("model_install", R"({"id":")" + std::string(65, 'm') + R"(","order":{}})");
  auto first = event("model_result", from);
  EXPECT_EQ(body(first), json::parse(R"({"id":"m1","ok":true})"));
  EXPECT_EQ(body(event("model_result", first->index + 1)),
            json::parse(R"({"error":"not_found","id":"m2","ok":false})"));
  EXPECT_EQ(s_->notes(), (std::vector<std::string>{R"(install {"name":"qwen", "url":"u"})",
                                                   R"(remove {"name":"qwen"})"}));

  from = frames();
  client_.ModelsChanged->Notify();
  EXPECT_EQ(body(event("models", from))["n"], 2);
}

TEST_F(LinkTest, InferenceTakesFourCallsStreamsInOrderAndEndsCallsByTheirOwnId) {
  for (const auto* id : {"c1", "c2", "c3", "c4", "x1", "x2"}) s_->gates[id];
  client_.Infer = [s = s_](const Context& ctx, const std::string& model, const std::string& body) {
    s->running.enter();
    const auto id = json::parse(body).value("id", "");
    const bool opened = s->gates.count(id) ? s->gates.at(id).wait(ctx) : true;
    s->running.leave();
    return InferAnswer{opened ? 200 : 499, json{{"model", model}, {"id", id}}.dump()};
  };
  client_.InferStream = [](const Context&, const std::string&, const std::string&,
                           const Forward& forward) {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(forward(R"({"piece": )" + std::to_string(i) + "}"));
    return InferAnswer{200, R"({"done" : true})"};
  };
  connect();
  std::size_t from = frames();
  for (int i = 1; i <= 4; ++i) {
    push("infer", R"({"id":"c)" + std::to_string(i) + R"(","model":"m","body":{"id":"c)" +
                      std::to_string(i) + R"("}})");
  }
  ASSERT_TRUE(s_->running.wait(4));
  push("infer", R"({"id":"c5","model":"m","body":{}})");
  EXPECT_EQ(
      body(event("infer_result", from)),
      json::parse(
          R"({"id":"c5","status":429,"body":{"error":{"message":"this machine is answering as many calls as it takes at once","type":"tarnwick_agent"}}})"));
  push("infer_cancel", R"({"id":"c2"})");
  push("infer_cancel", R"({"id":"unknown"})");
  for (const auto* id : {"c1", "c3", "c4"}) s_->gates.at(id).open();
  ASSERT_TRUE(s_->running.wait(0));
  ASSERT_TRUE(standin_.wait_channel(
      device_,
      [&](const auto& s) {
        return std::count_if(s.frames.begin(), s.frames.end(),
                             [](const auto& f) { return f.event == "infer_result"; }) >= 5;
      },
      kWait));
  std::map<std::string, int> status;
  for (const auto& f : sent(from)) {
    if (f.event == "infer_result") status[body(f)["id"]] = body(f)["status"];
  }
  EXPECT_EQ(status, (std::map<std::string, int>{
                        {"c1", 200}, {"c2", 499}, {"c3", 200}, {"c4", 200}, {"c5", 429}}));

  // Streamed: the chunks in order, then the answer; without a stream flag, one answer.
  from = frames();
  push("infer", R"({"id":"s1","model":"m","body":{},"stream":true})");
  const auto answer = event("infer_result", from);
  std::vector<json> chunks;
  for (const auto& f : sent(from)) {
    if (f.event == "infer_chunk" && f.index < answer->index) chunks.push_back(body(f));
    if (f.event == "infer_chunk") {
      EXPECT_LT(f.index, answer->index) << "a chunk after the answer";
    }
  }
  EXPECT_EQ(chunks, (std::vector<json>{json::parse(R"({"id":"s1","data":[{"piece":1}]})"),
                                       json::parse(R"({"id":"s1","data":[{"piece":2}]})"),
                                       json::parse(R"({"id":"s1","data":[{"piece":3}]})")}));
  EXPECT_EQ(body(answer), json::parse(R"({"id":"s1","status":200,"body":{"done":true}})"));

  // Two live calls with one id: the first one's end leaves the second alone.
  from = frames();
  push("infer", R"({"id":"x","model":"first","body":{"id":"x1"}})");
  push("infer", R"({"id":"x","model":"second","body":{"id":"x2"}})");
  ASSERT_TRUE(s_->running.wait(2));
  s_->gates.at("x1").open();
  auto first = event("infer_result", from);
  EXPECT_EQ(body(first)["body"]["model"], "first");
  std::this_thread::sleep_for(50ms);
  s_->gates.at("x2").open();
  auto second = event("infer_result", first->index + 1);
  EXPECT_EQ(body(second)["status"], 200) << "the second call was not cancelled by the first's end";
  EXPECT_EQ(body(second)["body"]["model"], "second");
}

TEST_F(LinkTest, InferenceWithoutAStreamAnswersOnceAndIdsOutOfRangeAreIgnored) {
  client_.Infer = [](const Context&, const std::string&, const std::string& body) {
    return InferAnswer{200, body};
  };
  connect();
  const std::size_t from = frames();
  push("infer", R"({"id":")" + std::string(65, 'i') + R"(","model":"m","body":{}})");
  push("infer", R"({"id":"","model":"m","body":{}})");
  push("infer", R"({"id":"a","model":"m","body":{"q":  "keep"},"stream":true})");
  const auto answer = event("infer_result", from);
  EXPECT_NE(answer->text.find(R"("body":{"q":  "keep"})"), std::string::npos)
      << "the body passes byte-exact";
  EXPECT_EQ(body(answer), json::parse(R"({"id":"a","status":200,"body":{"q":"keep"}})"));
  std::this_thread::sleep_for(kQuiet);
  for (const auto& f : sent(from)) {
    EXPECT_NE(f.event, "infer_chunk");
    if (f.event == "infer_result") {
      EXPECT_EQ(f.index, answer->index) << "one answer only";
    }
  }
}

TEST_F(LinkTest, TheJoinRejectsTasksOfAnEarlierRunAndReconcilesWhenAsked) {
  // Ends only when the test says, so that its outcome comes after the reply's readings.
  client_.Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
                                             const std::string&) -> base::Result<json> {
    s->gate.wait(Context::background());
    s->flag = ctx.done();
    return json{{"late", true}};
  };
  script({.event = "phx_join",
          .payload = R"({"status":"ok","response":{"tasks":[{"id":"old1"},{"id":"old2"}]}})",
          .times = 1});
  connect();
  auto reject = event("task_reject");
  EXPECT_EQ(body(reject), json::parse(R"({"reason":"the agent restarted","task_id":"old1"})"));
  EXPECT_EQ(body(event("task_reject", reject->index + 1))["task_id"], "old2");

  // A later reply asks for a reconcile; the answer drops the running task.
  settle();
  std::size_t from = frames();
  script({.event = "heartbeat",
          .payload = R"({"status":"ok","response":{"heartbeat_sec":3600,"reconcile":true}})",
          .times = 1});
  script(
      {.event = "reconcile",
       .payload = R"({"status":"ok","response":{"drop":["t1"],"tasks":[{"id":"t1"},{"id":"t9"}]}})",
       .times = 1});
  push("task", R"({"id":"t1","workload":"cpu-hash@1"})");
  ASSERT_TRUE(
      log_.wait("the server lost sight of this machine for a while; telling it what is held here"));
  EXPECT_EQ(body(event("reconcile", from)), json::parse(R"({"tasks":["t1"]})"));
  ASSERT_TRUE(log_.wait("task t1 was given to another device during the silence: dropping it"));
  const auto rejected = event("task_reject", from);
  EXPECT_EQ(body(rejected),
            json::parse(R"({"reason":"the agent does not hold it","task_id":"t9"})"));
  const auto after_reply = event("heartbeat", rejected->index + 1);
  ASSERT_TRUE(after_reply) << "readings after the reconcile";
  s_->gate.open();
  EXPECT_TRUE(event("heartbeat", after_reply->index + 1)) << "and again when the outcome came";
  std::this_thread::sleep_for(kQuiet);
  for (const auto& f : sent(rejected->index + 1)) {
    EXPECT_NE(f.event, "task_result");
    EXPECT_NE(f.event, "task_reject");
  }
  EXPECT_TRUE(s_->flag) << "the dropped task was cancelled";
}

TEST_F(LinkTest, AReconcileStopsAJobThatEndedWithItsRental) {
  client_.Job = [s = s_](const Context& ctx, const std::string&, const std::string&) {
    s->running.enter();
    s->flag = !s->gate.wait(ctx);
    s->running.leave();
  };
  script({.event = "phx_join",
          .payload = R"({"status":"ok","response":{"reconcile":true}})",
          .times = 1});
  script({.event = "reconcile",
          .payload = R"({"status":"error","response":{"reason":"later"}})",
          .times = 1});
  connect();
  EXPECT_EQ(body(event("reconcile")), json::parse(R"({"tasks":[]})"));
  EXPECT_TRUE(log_.wait("the server did not accept the reconcile: later"));

  settle();
  const std::size_t from = frames();
  script({.event = "heartbeat",
          .payload = R"({"status":"ok","response":{"heartbeat_sec":3600,"reconcile":true}})",
          .times = 1});
  script({.event = "reconcile",
          .payload = R"({"status":"ok","response":{"job":null,"tasks":[{"id":"a"},{"id":"b"}]}})",
          .times = 1});
  push("job", R"({"job_id":"j1","envelope":{}})");
  EXPECT_EQ(body(event("reconcile", from)), json::parse(R"({"tasks":[]})")) << "a job is no task";
  ASSERT_TRUE(log_.wait("job j1 ended with its rental during the silence: stopping it"));
  const auto a = event("task_reject", from);
  EXPECT_EQ(body(a)["task_id"], "a");
  EXPECT_EQ(body(event("task_reject", a->index + 1))["task_id"], "b");
  EXPECT_EQ(body(a)["reason"], "the agent does not hold it");
  ASSERT_TRUE(s_->running.wait_done(1));
  EXPECT_TRUE(s_->flag);
}

TEST_F(LinkTest, AnOnManifestKeyAndInspectFollowTheJoin) {
  client_.OnManifestKey = [s = s_](const std::string& k) { s->note(k); };
  client_.Inspect = [](const Context& ctx) {
    return json{{"cpu", "x"}, {"ctx_live", !ctx.done()}};
  };
  connect();
  EXPECT_EQ(s_->notes(), std::vector<std::string>{standin_.manifest_key()});
  EXPECT_EQ(body(event("inspect")), json::parse(R"({"cpu":"x","ctx_live":true})"));
}

TEST_F(LinkTest, ARefusedTokenEndsRunAtOnceWithoutALogLine) {
  client_.Token = "twd_unknown";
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
  client_.Token = "twd_se/cr+t";
  token_ = client_.Token;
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
  Client client;
  client.Server = peer.url();
  client.DeviceID = "d";
  client.Token = "twd_t";
  const auto ctx = Context::background().with_cancel();
  std::promise<base::Status> done;
  base::async::spawn(runtime.executor(), run_client(&client, ctx, &done), "test");
  ASSERT_TRUE(LinkTest::eventually([&] { return peer.messages() >= 1; })) << "the join came";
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
    client_.Server = "http://127.0.0.1:1";
    client_.DeviceID = "d";
    client_.Token = "twd_t";
    client_.Logf = [this](std::string_view line) { log_.add(line); };
    client_.Time.Now = [this] {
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
    client_.Time.Sleep = [this](Context ctx, Clock::duration d) -> base::async::Task<bool> {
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
    std::promise<base::Status> done;
    base::async::spawn(runtime_.executor(), run_client(&client_, ctx_, &done), "test");
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    const auto status = f.get();
    EXPECT_FALSE(status);
    EXPECT_TRUE(base::is(status.error(), base::ErrCanceled())) << status.error().message();
    return waits_;
  }

  base::async::Runtime runtime_{1, 1};
  Client client_;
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

TEST(Side, CountsGoBackWhenWorkEndsAndTheLimitHolds) {
  Client client;
  Gate gate;
  Running running;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(client.side(Client::Side::Sessions, 8, [&](const Context& life) {
      running.enter();
      gate.wait(life);
      running.leave();
    }));
  }
  ASSERT_TRUE(running.wait(8));
  EXPECT_FALSE(client.side(Client::Side::Sessions, 8, [](const Context&) {}));
  EXPECT_TRUE(client.side(Client::Side::Deleting, 4, [](const Context&) {})) << "counted apart";
  gate.open();
  ASSERT_TRUE(running.wait(0));
  for (int tries = 0; !client.side(Client::Side::Sessions, 1, [](const Context&) {}); ++tries) {
    ASSERT_LT(tries, 1000) << "the counts did not come back";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SideDeathTest, WorkThatCrashesGivesBackItsCountFirst) {
  EXPECT_DEATH(
      {
        static Client client;
        base::async::set_crash_handler([](std::string_view where, std::exception_ptr e) {
          const bool again = client.side(Client::Side::Sessions, 1, [](const Context&) {});
          fprintf(stderr, "crash in %s (%s); room again: %d\n", std::string(where).c_str(),
                  base::async::describe(e).c_str(), again);
        });
        client.side(Client::Side::Sessions, 1,
                    [](const Context&) { throw std::logic_error("bug"); });
        std::this_thread::sleep_for(5s);
      },
      "crash in session \\(bug\\); room again: 1");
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
    Client client;
    Log log;
    client.Server = "https://" + host + ":" + std::to_string(standin.port());
    client.DeviceID = device;
    client.Token = token;
    client.Logf = [&](std::string_view line) { log.add(line); };
    client.MinBackoff = 1h;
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

}  // namespace
}  // namespace tarnwick::link
