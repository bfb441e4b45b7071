// The service's replies, damaged field by field: a join reply, a readings
// reply and a reconcile reply with each field of another type, null,
// missing or too large end at most that one session; the link joins again
// and serves the next good message.
#include "agent/link/test/fixture.hpp"
#include "testing/tools/mutations.hpp"

namespace tarnwick::link {
namespace {

TEST_F(LinkTest, DamagedRepliesCostAtMostTheirSession) {
  plugs_->Workloads["cpu-hash@1"] = [](const Context&, const std::string&) -> base::Result<json> {
    return json::object();
  };
  // A join reply the link cannot read is one it waits for no longer than this.
  time_.JoinWait = 500ms;
  connect();
  const json task = {{"id", "t1"}, {"workload", "cpu-hash@1"}, {"input", {{"rounds", 1}}}};
  const json join = {{"status", "ok"},
                     {"response",
                      {{"approval", "approved"},
                       {"drop", json::array()},
                       {"heartbeat_sec", 30},
                       {"job", nullptr},
                       {"manifest_key", standin_.manifest_key()},
                       {"reason", ""},
                       {"reconcile", false},
                       {"retry_ms", 0},
                       {"tasks", json::array({task})}}}};
  json reconciling = join;
  reconciling["response"]["reconcile"] = true;
  struct Shape {
    std::string event;  // the event whose reply is damaged
    json good;
    std::optional<json> join = std::nullopt;  // the join reply that leads to it
  };
  const std::vector<Shape> shapes = {
      {"phx_join", join},
      {"heartbeat", {{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}}},
      {"heartbeat",
       {{"status", "error"}, {"response", {{"reason", "rate_limited"}, {"retry_ms", 500}}}}},
      {"reconcile",
       {{"status", "ok"},
        {"response",
         {{"drop", json::array({"t1"})},
          {"job", {{"job_id", "j1"}}},
          {"tasks", json::array({task})}}}},
       reconciling},
  };
  for (const auto& shape : shapes) {
    for (const auto& m : tarnwick::testing::Mutations(shape.good)) {
      SCOPED_TRACE(shape.event + " reply with " + (m.where.empty() ? "all of it" : m.where) + " " +
                   m.how);
      const auto joins = log_.count("connected; hardware review");
      if (shape.join) script({.event = "phx_join", .payload = shape.join->dump(), .times = 1});
      script({.event = shape.event, .payload = m.text, .times = 1});
      ASSERT_TRUE(standin_.drop(device_));
      // Joined again: on this reply, or on the next join when it cost the session.
      ASSERT_TRUE(log_.wait("connected; hardware review", joins + 1));
      // Whatever the damaged reply named is settled before the next case.
      settle();
      if (HasFatalFailure()) {
        const auto lines = log_.lines();
        for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
          ADD_FAILURE() << "the link's log: " << lines[i].substr(0, 300);
        return;
      }
      EXPECT_EQ(ended_.wait_for(0s), std::future_status::timeout) << "Run returned";
      standin_.clear_reply_scripts();
    }
  }
  for (const auto& f : sent()) {
    if (f.event == "task_reject") {
      EXPECT_NE(body(f)["task_id"], "") << "a task without an id is answered: " << f.payload;
    }
  }
}

}  // namespace
}  // namespace tarnwick::link
