// The link's orders: interactive sessions and volume deletions under their
// limits and beyond the session, features switched off without their ports,
// and model orders with the models report.
#include "agent/link/test/fixture.hpp"

namespace tarnwick::link {
namespace {

TEST_F(LinkTest, SideWorkRunsUnderItsLimitsAndOutlivesTheSession) {
  s_->gates["volumes"];
  plugs_->Access = [s = s_](const Context& ctx, const std::string& id,
                            const std::string& envelope) {
    s->note(id + " " + envelope);
    s->running.enter();
    s->gate.wait(ctx);
    s->running.leave();
  };
  plugs_->VolumeDelete = [s = s_](const Context& ctx, const std::string&, const std::string&) {
    s->others.enter();
    s->gates.at("volumes").wait(ctx);
    s->others.leave();
  };
  plugs_->AccessEnd = [s = s_](const std::string& id) { s->note("end " + id); };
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
  plugs_->ModelOrder = [s = s_](const std::string& kind, const std::string& order) -> base::Status {
    s->note(kind + " " + order);
    if (kind == "remove") return base::fail("not_found");
    return {};
  };
  // Not in sorted order: the report reaches the service as the port wrote it.
  plugs_->Models = [s = s_] {
    return R"({"runtime":"none", "n":)" + std::to_string(++s->count) + "}";
  };
  plugs_->ModelsChanged = std::make_shared<Signal>();
  connect();
  EXPECT_EQ(event("models")->payload, R"({"runtime":"none","n":1})") << "after the join";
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
  plugs_->ModelsChanged->Notify();
  EXPECT_EQ(body(event("models", from))["n"], 2);
}

TEST(Side, CountsGoBackWhenWorkEndsAndTheLimitHolds) {
  Client client({}, {});
  Gate gate;
  Running running;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(client.StartSide(Client::Side::Sessions, 8, [&](const Context& life) {
      running.enter();
      gate.wait(life);
      running.leave();
    }));
  }
  ASSERT_TRUE(running.wait(8));
  EXPECT_FALSE(client.StartSide(Client::Side::Sessions, 8, [](const Context&) {}));
  EXPECT_TRUE(client.StartSide(Client::Side::Deleting, 4, [](const Context&) {}))
      << "counted apart";
  gate.open();
  ASSERT_TRUE(running.wait(0));
  for (int tries = 0; !client.StartSide(Client::Side::Sessions, 1, [](const Context&) {});
       ++tries) {
    ASSERT_LT(tries, 1000) << "the counts did not come back";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SideDeathTest, WorkThatCrashesGivesBackItsCountFirst) {
  EXPECT_DEATH(
      {
        static Client client({}, {});
        base::async::set_crash_handler([](std::string_view where, std::exception_ptr e) {
          const bool again = client.StartSide(Client::Side::Sessions, 1, [](const Context&) {});
          fprintf(stderr, "crash in %s (%s); room again: %d\n", std::string(where).c_str(),
                  base::async::describe(e).c_str(), again);
        });
        client.StartSide(Client::Side::Sessions, 1,
                         [](const Context&) { throw std::logic_error("bug"); });
        std::this_thread::sleep_for(5s);
      },
      "crash in session \\(bug\\); room again: 1");
}

}  // namespace
}  // namespace tarnwick::link
