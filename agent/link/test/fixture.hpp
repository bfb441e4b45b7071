// What the link's tests share: a device enrolled with a stand-in of its own,
// the link run against it over real WebSockets on loopback, the test's plug
// points behind the link's ports, and small waits for what the link does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/enroll/test/enrolled_device.hpp"
#include "agent/link/address.hpp"
#include "agent/link/link.hpp"
#include "base/async.hpp"
#include "base/uri.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::link {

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

inline base::async::Task<void> run_client(Client* client, Context ctx,
                                          std::promise<base::Status>* done) {
  done->set_value(co_await client->Run(std::move(ctx)));
}

// A built-in workload: the task's context and raw input, a JSON result.
using Workload = std::function<base::Result<json>(const Context&, const std::string& input)>;
// Work given an id and a raw envelope (jobs, interactive sessions, volume deletions).
using Order =
    std::function<void(const Context&, const std::string& id, const std::string& envelope)>;

// A test's plug points, each a function it may leave empty. The link sees a
// port for each feature with at least one of them set: no port, no feature.
struct Plugs {
  std::function<link::Readings()> Readings;
  std::function<std::string(const Context&)> Inspect;
  std::function<void(const std::string& key)> OnManifestKey;
  std::function<void(bool joined)> OnConnected;
  std::map<std::string, Workload> Workloads;
  Order Job;
  Order Access;
  std::function<void(const std::string& session_id)> AccessEnd;
  Order VolumeDelete;
  std::function<std::string()> Models;
  std::shared_ptr<Signal> ModelsChanged;
  std::function<base::Status(const std::string& kind, const std::string& order)> ModelOrder;
  std::function<models::Answer(const Context&, const std::string& model, const std::string& body)>
      Infer;
  std::function<models::Answer(const Context&, const std::string& model, const std::string& body,
                               const models::Emit& forward)>
      InferStream;
};

// Every port of the link over one set of plug points.
class PlugPorts final : public Machine,
                        public Jobs,
                        public link::Access,
                        public Volumes,
                        public link::Models,
                        public Inference {
 public:
  explicit PlugPorts(std::shared_ptr<Plugs> p) : p_(std::move(p)) {}

  static Ports of(const std::shared_ptr<Plugs>& p, std::function<void(std::string_view)> logf) {
    const auto all = std::make_shared<PlugPorts>(p);
    Ports out;
    if (p->Readings || p->Inspect || p->OnManifestKey || p->OnConnected) out.Machine = all;
    if (!p->Workloads.empty() || p->Job) out.Jobs = all;
    if (p->Access || p->AccessEnd) out.Access = all;
    if (p->VolumeDelete) out.Volumes = all;
    if (p->Models || p->ModelsChanged || p->ModelOrder) out.Models = all;
    if (p->Infer) out.Inference = all;
    out.Logf = std::move(logf);
    return out;
  }

  link::Readings Readings() override {
    return p_->Readings ? p_->Readings() : link::Readings{.State = "idle"};
  }
  std::optional<std::string> Report(const Context& ctx) override {
    if (!p_->Inspect) return std::nullopt;
    return p_->Inspect(ctx);
  }
  void ManifestKey(const std::string& key) override {
    if (p_->OnManifestKey) p_->OnManifestKey(key);
  }
  void Connected(bool joined) override {
    if (p_->OnConnected) p_->OnConnected(joined);
  }

  std::vector<std::string> Workloads() override {
    std::vector<std::string> names;
    for (const auto& [name, fn] : p_->Workloads) {
      if (fn) names.push_back(name);
    }
    return names;
  }
  base::Result<json> RunWorkload(const Context& ctx, const std::string& workload,
                                 const std::string& input) override {
    return p_->Workloads.at(workload)(ctx, input);
  }
  bool TakesJobs() override { return p_->Job != nullptr; }
  bool CanRunJobs() override { return true; }
  void RunJob(const Context& ctx, const std::string& id, const std::string& envelope) override {
    p_->Job(ctx, id, envelope);
  }

  void Open(const Context& ctx, const std::string& id, const std::string& envelope) override {
    if (p_->Access) p_->Access(ctx, id, envelope);
  }
  void End(const std::string& id) override {
    if (p_->AccessEnd) p_->AccessEnd(id);
  }

  void Delete(const Context& ctx, const std::string& id, const std::string& envelope) override {
    p_->VolumeDelete(ctx, id, envelope);
  }

  std::optional<std::string> Report() override {
    if (!p_->Models) return std::nullopt;
    return p_->Models();
  }
  base::Status Order(const std::string& kind, const std::string& order) override {
    if (!p_->ModelOrder) return base::fail("no_runtime");
    return p_->ModelOrder(kind, order);
  }
  Signal& Changed() override { return p_->ModelsChanged ? *p_->ModelsChanged : unchanged_; }

  bool Streams() override { return p_->InferStream != nullptr; }
  // The plugs block (tests hold them on gates): they run off the I/O threads.
  base::async::Task<models::Answer> Call(Context ctx, std::string model, std::string body,
                                         models::Emit forward) override {
    Plugs* const p = p_.get();
    co_return co_await base::async::blocking(calls_, [p, &ctx, &model, &body, &forward] {
      return forward ? p->InferStream(ctx, model, body, forward) : p->Infer(ctx, model, body);
    });
  }

 private:
  const std::shared_ptr<Plugs> p_;
  Signal unchanged_;
  base::async::Pool calls_{8};
};

// Until `holds` is true (checked every few milliseconds), at most kWait.
inline bool eventually(const std::function<bool()>& holds) {
  for (auto until = std::chrono::steady_clock::now() + kWait; !holds();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LinkTest : public ::testing::Test {
 public:
  explicit LinkTest(Options options = {})
      : enrolled_(std::move(options)), standin_(enrolled_.standin()) {}

  void SetUp() override {
    ASSERT_TRUE(enrolled_.enroll());
    device_ = enrolled_.id();
    token_ = enrolled_.token();
    identity_ = {standin_.base_url(), device_, token_};
    time_.MinBackoff = 1ms;
    time_.MaxBackoff = 4ms;
    // Readings only when a test asks for them: the service's 30 s are 30 h here.
    time_.ServerSecond = 1h;
    time_.Readings = 30h;
  }

  void TearDown() override {
    // Run waits for the work it started: whatever a test held is let go first.
    s_->gate.open();
    for (auto& [name, gate] : s_->gates) gate.open();
    stop();
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(token_), std::string::npos) << "the token reached the log";
      EXPECT_EQ(line.find(base::query_escape(token_)), std::string::npos)
          << "the token reached the log";
    }
  }

  // Builds the link from the test's identity, plug points and timing, and runs it.
  void start() {
    client_ = std::make_unique<Client>(
        identity_, PlugPorts::of(plugs_, [this](std::string_view line) { log_.add(line); }), time_,
        &runtime_.pool());
    ctx_ = Context::background().with_cancel();
    done_ = std::make_unique<std::promise<base::Status>>();
    ended_ = done_->get_future();
    base::async::spawn(runtime_.executor(), run_client(client_.get(), ctx_, done_.get()), "test");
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

  testing::EnrolledDevice enrolled_;
  Standin& standin_;
  Identity identity_;
  Timing time_;
  std::shared_ptr<Plugs> plugs_ = std::make_shared<Plugs>();
  base::async::Runtime runtime_{2, 4};
  Log log_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::string device_, token_;
  Context ctx_ = Context::background();
  std::unique_ptr<std::promise<base::Status>> done_;
  std::future<base::Status> ended_;
  std::unique_ptr<Client> client_;
};

}  // namespace tarnwick::link
