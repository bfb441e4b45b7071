// The connected agent keeps serving whatever the service sends it: each
// event, each signed order, each relay answer and each message of a
// terminal's customer, with every one of its fields of another type, null,
// missing or too large, is answered or refused on its own, and the agent
// stays up and answers the next good message.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "agent/access/test/fixture.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "testing/tools/mutations.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::agentcmd {
namespace {

using access::testing::json;
using access::testing::UnixNow;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

// How a case reaches the agent: as an event on the device topic, as the
// signed order of a session, as the relay's answer to a session, or as
// what the customer sends a live terminal.
enum class Via { Event, Order, Relay, Customer };
struct Shape {
  std::string event;
  Via via;
  json good;  // "SESSION" stands for the case's session id
  std::function<json(const std::string& id)> signs = nullptr;  // the envelope's order
};

// Each message is a test of its own, with an agent of its own, so that the
// cases of one run beside those of another.
const char* const kShapeNames[] = {
    "task",         "job",           "stop",          "approval",
    "access_event", "access_order",  "access_relay",  "access_customer",
    "access_end",   "volume_delete", "model_install", "model_remove",
    "infer",        "infer_cancel"};

class DamagedMessages : public access::testing::RunnerTest,
                        public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    log_file_ = home_.path() + "/connect.err";
    base::Fd err(::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::ChildSpec spec;
    spec.argv = {kAgent, "connect", "--identity", device_.file(), "--insecure-open-sessions"};
    spec.env = tarnwick::testing::environment_with(
        {{"TARNWICK_SENTRY_DSN", "off"},
         {"TMPDIR", home_.path()},
         {"XDG_CONFIG_HOME", home_.path() + "/cfg"},
         {"TARNWICK_VOLUMES_DIR", home_.path() + "/volumes"},
         {"TARNWICK_MODEL_RUNTIME", home_.path() + "/no-runtime"},
         {"TARNWICK_MODEL_DIR", home_.path() + "/models"},
         {"TARNWICK_MODELS_FILE", home_.path() + "/models.json"},
         {"TARNWICK_SSH_ADDRESS", "127.0.0.1:2222"},
         {"TARNWICK_SSH_AUTHORIZED_KEYS", home_.path() + "/authorized_keys"}});
    spec.err = base::Stream::fd;
    spec.fds[2] = err.get();
    auto started = base::Child::start(spec);
    ASSERT_TRUE(started) << started.error().message();
    agent_.emplace(std::move(*started));
    ASSERT_TRUE(device_.standin().wait_event(device_.id(), "heartbeat", 30s)) << log();
  }

  void TearDown() override {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    EXPECT_TRUE(agent_->wait_ended(30s)) << log();
    EXPECT_EQ(agent_->reap().code, 0) << log();
    EXPECT_EQ(log().find(device_.token()), std::string::npos) << "the token stays out of the log";
  }

  std::string log() const { return base::read_file(log_file_).value_or(""); }
  std::size_t logged(const std::string& part) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Until `holds` is true, at most `limit`.
  static bool eventually(const std::function<bool()>& holds,
                         std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; !holds();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void push(const std::string& event, const std::string& payload) {
    ASSERT_TRUE(device_.standin().push(device_.id(), event, payload)) << event;
  }
  // The stand-in's signed envelope of an order's text, as it stands.
  json envelope_of(const std::string& text) const {
    base::http::Request q;
    q.method = "POST";
    q.url = base_ + "/standin/sign";
    q.body = json{{"payload", text}}.dump();
    auto got = http_->send(base::Context::background(), q);
    EXPECT_TRUE(got && got->status == 200);
    return got ? json::parse(got->body, nullptr, false) : json();
  }

  // The agent is still running and answers a good message.
  ::testing::AssertionResult serving(const std::string& after) {
    if (agent_->wait_ended(0ms)) {
      return ::testing::AssertionFailure() << "the agent ended after " << after << "\n" << log();
    }
    const std::string id = fmt::format("probe-{}", ++probes_);
    const std::size_t from = device_.standin().channel(device_.id()).frames.size();
    if (!device_.standin().push(device_.id(), "model_remove",
                                json{{"id", id}, {"order", {{"name", "probe"}}}}.dump())) {
      return ::testing::AssertionFailure() << "the link is down after " << after;
    }
    for (std::size_t at = from;;) {
      auto f = device_.standin().wait_event(device_.id(), "model_result", 20s, at);
      if (!f) return ::testing::AssertionFailure() << "no answer to a good message after " << after;
      if (json::parse(f->payload, nullptr, false).value("id", "") == id) break;
      at = f->index + 1;
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for the one session a case ordered to start or be refused, and
  // ends it when it started.
  void settle_session(const std::string& id, std::size_t refused_before, const std::string& what) {
    const std::string started = "session " + id + " (";
    const std::string ended = "session " + id + " ended";
    ASSERT_TRUE(eventually([&] {
      return logged(started) > 0 || logged("an order for a session was refused") > refused_before;
    })) << "the order was neither started nor refused: "
        << what << "\n"
        << log();
    if (logged(started) == 0) return;
    // Started: the customer leaves once its relay is open.
    if (eventually([&] { return logged(ended) > 0 || relay().wait_open(id, 0ms); }) &&
        logged(ended) == 0) {
      relay().leave(id);
    }
    ASSERT_TRUE(eventually([&] { return logged(ended) > 0; }, 30s))
        << "the session did not end: " << what << "\n"
        << log();
  }

  static std::string session_id(int n) { return fmt::format("22222222-0000-4000-8000-{:012}", n); }

  tarnwick::testing::TempDir home_;
  std::string log_file_;
  std::optional<base::Child> agent_;
  int probes_ = 0;
};

TEST_P(DamagedMessages, EveryFieldIsAnsweredOnItsOwnAndTheAgentStaysUp) {
  ASSERT_TRUE(serving("the start"));
  const auto now = UnixNow();
  // Sessions the cases order end on their own soon after.
  const auto session_order = [&](const std::string& id) { return Order(id, "terminal", 15); };
  // A job's or a volume deletion's order, naming what it is for.
  const auto order_for = [&](const std::string& order, const std::string& key,
                             const std::string& id) {
    return [=, device = device_.id()](const std::string&) -> json {
      return {{"v", 1},
              {"order", order},
              {"device_id", device},
              {"issued_at", now - 1},
              {"expires_at", now + 600},
              {key, id}};
    };
  };
  const auto volume_order =
      order_for("volume_delete", "volume_id", "33333333-0000-4000-8000-000000000001");
  const auto job_order = order_for("job", "job_id", "44444444-0000-4000-8000-000000000001");
  // A signed envelope whose parts are filled in once the case is made.
  const json envelope = {{"payload", "@PAYLOAD@"}, {"sig", "@SIG@"}, {"key_id", "standin"}};
  const json model = {{"name", "tiny"},
                      {"url", base_ + "/models/tiny.gguf"},
                      {"sha256", std::string(64, 'a')},
                      {"size_bytes", 1000},
                      {"context_tokens", 2048}};

  const std::vector<Shape> shapes = {
      {"task",
       Via::Event,
       {{"id", "t1"}, {"workload", "cpu-hash@1"}, {"input", {{"seed", "s"}, {"rounds", 1}}}}},
      {"job",
       Via::Event,
       {{"job_id", "44444444-0000-4000-8000-000000000001"}, {"envelope", envelope}},
       job_order},
      {"stop", Via::Event, {{"reason", "the rental ended"}}},
      {"approval", Via::Event, {{"approval", "approved"}}},
      {"access", Via::Event, {{"session_id", "SESSION"}, {"envelope", envelope}}, session_order},
      {"access", Via::Order, session_order("SESSION")},
      {"access", Via::Relay, {{"ok", true}, {"error", ""}}},
      {"access", Via::Customer, {{"resize", {80, 24}}}},
      {"access_end", Via::Event, {{"session_id", "SESSION"}}},
      {"volume_delete",
       Via::Event,
       {{"volume_id", "33333333-0000-4000-8000-000000000001"}, {"envelope", envelope}},
       volume_order},
      {"model_install", Via::Event, {{"id", "m1"}, {"order", model}}},
      {"model_remove", Via::Event, {{"id", "m2"}, {"order", {{"name", "tiny"}}}}},
      {"infer",
       Via::Event,
       {{"id", "c1"},
        {"model", "tiny"},
        {"body", {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
        {"stream", true}}},
      {"infer_cancel", Via::Event, {{"id", "c1"}}},
  };
  const auto fill = [](std::string text, const std::string& mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), with);
      at += with.size();
    }
    return text;
  };

  ASSERT_EQ(shapes.size(), std::size(kShapeNames));
  const Shape& shape = shapes.at(GetParam());
  int n = static_cast<int>(GetParam()) * 1000;
  {
    for (const auto& m : tarnwick::testing::Mutations(shape.good)) {
      const std::string id = session_id(++n);
      const char* via = shape.via == Via::Order      ? "signed order"
                        : shape.via == Via::Relay    ? "relay answer"
                        : shape.via == Via::Customer ? "customer's message"
                                                     : "event";
      const std::string what = fmt::format("{} ({}) with {} {}", shape.event, via,
                                           m.where.empty() ? "the whole message" : m.where, m.how);
      const std::size_t refused = logged("an order for a session was refused");
      std::string text = fill(m.text, "SESSION", id);
      if (shape.signs) {
        const json signed_order = envelope_of(shape.signs(id).dump());
        text = fill(text, "@PAYLOAD@", signed_order["payload"]);
        text = fill(text, "@SIG@", signed_order["sig"]);
      }
      switch (shape.via) {
        case Via::Event:
          push(shape.event, text);
          break;
        case Via::Order:
          // A damaged order is signed as it stands.
          push("access", json{{"session_id", id}, {"envelope", envelope_of(text)}}.dump());
          break;
        case Via::Relay:
        case Via::Customer:
          if (shape.via == Via::Relay) relay().answer(id, text);
          push(
              "access",
              json{{"session_id", id}, {"envelope", envelope_of(session_order(id).dump())}}.dump());
          break;
      }
      if (shape.via == Via::Customer) {
        // The shell still answers after the damaged message.
        ASSERT_TRUE(relay().wait_open(id, 20s)) << what;
        EXPECT_EQ(NextText(id), json({{"ready", true}})) << what;
        ASSERT_TRUE(relay().send(id, text, false)) << what;
        ASSERT_TRUE(relay().send(id, "echo ok$((1 + 1))\n", true)) << what;
        EXPECT_TRUE(relay().read_until(id, "ok2", 20s)) << what;
      }
      ASSERT_TRUE(serving(what));
      if (shape.via != Via::Event) settle_session(id, refused, what);
      if (HasFatalFailure()) return;
    }
  }
  ASSERT_TRUE(serving("every case"));
  // Damage a session does not need (the answer's missing error, say) leaves
  // it to start: the cases reached the runner.
  if (shape.via == Via::Relay || shape.via == Via::Customer) {
    EXPECT_GT(logged(") is starting"), 0u) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, DamagedMessages,
                         ::testing::Range<std::size_t>(0, std::size(kShapeNames)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kShapeNames[info.param]);
                         });

}  // namespace
}  // namespace tarnwick::agentcmd
