// The link's work: the service's tasks one at a time, signed jobs beside the
// session, the stop order, and reconciling what is held after a silence.
#include "agent/link/test/fixture.hpp"

namespace tarnwick::link {
namespace {

TEST_F(LinkTest, TasksRunOneAtATimeAndReportTheirOutcome) {
  plugs_->Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
                                             const std::string& in) -> base::Result<json> {
    s->note(in);
    s->running.enter();
    const bool opened = s->gate.wait(ctx);
    s->running.leave();
    if (!opened) return base::fail(*ctx.err());
    return json{{"hashes", 42}};
  };
  plugs_->Workloads["gpu-bench@1"] = [](const Context&, const std::string&) -> base::Result<json> {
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
  plugs_->Workloads["cpu-hash@1"] = [&](const Context& ctx,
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
  plugs_->Job = [s = s_](const Context& ctx, const std::string& id, const std::string& envelope) {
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

TEST_F(LinkTest, TheJoinRejectsTasksOfAnEarlierRunAndReconcilesWhenAsked) {
  // Ends only when the test says, so that its outcome comes after the reply's readings.
  plugs_->Workloads["cpu-hash@1"] = [s = s_](const Context& ctx,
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
  plugs_->Job = [s = s_](const Context& ctx, const std::string&, const std::string&) {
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

}  // namespace
}  // namespace tarnwick::link
