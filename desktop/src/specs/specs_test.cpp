#include "desktop/src/specs/specs.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "desktop/src/fleet/test/fixture.hpp"
#include "testing/standin/hosting.hpp"

namespace tarnwick::desktop::specs {
namespace {

using session::FakeTokenStore;
using session::outcome;
using testing::standin::Scripted;

const std::string kBare =
    R"({"id":"d1","name":null,"approval":null,"online":false,"compute_class":null,)"
    R"("hardware":{"os":null,"os_version":null,"cpu":null,"memory_mb":null,"disk_free_mb":null,)"
    R"("disk_total_mb":null,"network_mbps":null,"gpus":[],"reported_at":null,"benchmark":null,)"
    R"("benchmarked_at":null},"verification":{"flags":[]}})";

class SpecsTest : public fleet::FleetTest {};

TEST_F(SpecsTest, ThisComputersEntryAndANewReview) {
  // Signed in, agent stopped: nothing is asked of the service.
  EXPECT_EQ(outcome(specs(ctx, *session, home.agent)), "agent_silent/0");
  EXPECT_EQ(outcome(retest(ctx, *session, home.agent)), "agent_silent/0");
  EXPECT_TRUE(standin.requests().empty());

  agent_answers();
  const auto mine = specs(ctx, *session, home.agent);
  ASSERT_TRUE(mine) << outcome(mine);
  EXPECT_EQ((*mine)["id"], this_computer);
  EXPECT_EQ((*mine)["approval"], "pending");
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/fleet"});
  EXPECT_EQ(standin.requests()[0].header("Authorization"), "Bearer " + token);

  // The review is asked for again only when it can be.
  const std::string retest_path = "/api/v1/devices/" + this_computer + "/retest";
  standin.clear_requests();
  EXPECT_EQ(outcome(retest(ctx, *session, home.agent)), "no_change/409");
  EXPECT_EQ(sent(), std::vector<std::string>{"POST " + retest_path}) << "no fleet read after it";
  standin.hosting().set_approval(this_computer, "rejected");
  standin.clear_requests();
  const auto again = retest(ctx, *session, home.agent);
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ((*again)["approval"], "pending");
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST " + retest_path, "GET /api/v1/fleet"}));

  const struct {
    const char* name;
    Scripted reply;
    std::string want;  // "fleet" when the fleet is read after it
  } replies[] = {
      {"approval pending",
       {.status = 200, .body = R"({"device":{"approval":"pending"}})"},
       "fleet"},
      {"an empty device", {.status = 200, .body = R"({"device":{}})"}, "fleet"},
      {"the array form", {.status = 201, .body = R"([["approved"]])"}, "fleet"},
      {"device null", {.status = 200, .body = R"({"device":null})"}, "bad_answer/0"},
      {"no device", {.status = 200, .body = "{}"}, "bad_answer/0"},
      {"an empty body", {.status = 200, .body = ""}, "bad_answer/0"},
      {"trailing text", {.status = 200, .body = R"({"device":{}} x)"}, "bad_answer/0"},
      {"the limit",
       {.status = 429, .body = R"({"error":"retest_limit","retry_ms":9})"},
       "retest_limit/429"},
      {"no answer", {.drop = true}, "network/0"},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.clear_requests();
    standin.script("POST", retest_path, c.reply);
    const auto got = retest(ctx, *session, home.agent);
    if (c.want == "fleet") {
      EXPECT_TRUE(got) << outcome(got);
      EXPECT_EQ(sent().size(), 2u);
    } else {
      EXPECT_EQ(outcome(got), c.want);
      EXPECT_EQ(sent().size(), 1u);
    }
  }

  // Signed out: before the agent is asked.
  const auto calls = home.calls().size();
  store->change([](FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(specs(ctx, *session, home.agent)), "unauthenticated/401");
  EXPECT_EQ(outcome(retest(ctx, *session, home.agent)), "unauthenticated/401");
  EXPECT_EQ(home.calls().size(), calls);
}

TEST_F(SpecsTest, ARetestForADeviceIdThatBreaksTheRuleSendsNothing) {
  for (const std::string& id : {std::string(), std::string("a/b"), std::string(65, 'd')}) {
    SCOPED_TRACE(id);
    running.reset();
    agent_answers_as(id);
    standin.clear_requests();
    EXPECT_EQ(outcome(retest(ctx, *session, home.agent)), "bad_answer/0");
    EXPECT_TRUE(standin.requests().empty());
  }
}

TEST_F(SpecsTest, TheFleetRecordsAsReadAndWritten) {
  const auto fleet_of = [](const std::string& entries) {
    return Scripted{.status = 200, .body = R"({"devices":[)" + entries + "]}"};
  };
  const struct {
    const char* name;
    Scripted reply;
    std::string want;
  } cases[] = {
      {"bare", fleet_of(R"({"id":"d1"})"), kBare},
      {"the array form", fleet_of(R"(["d1"])"), kBare},
      {"none", fleet_of(""), "null"},
      {"another case is another computer", fleet_of(R"({"id":"D1"})"), "null"},
      {"the first of two, others unread",
       fleet_of(R"({"id":"x","extra":[1]},{"id":"d1","name":"first"},{"id":"d1","name":"second"})"),
       R"({"id":"d1","name":"first")" +
           kBare.substr(std::string(R"({"id":"d1","name":null)").size())},
      {"numbers, benchmark and flags",
       fleet_of(R"({"id":"d1","online":true,"hardware":{"cpu":{},"memory_mb":16384,)"
                R"("disk_free_mb":15.5,"gpus":[{"name":"RTX","memory_mb":24576}],)"
                R"("benchmark":{"b":1,"a":2,"a":{"z":1,"y":[2.5]}}},)"
                R"("verification":{"flags":[{"code":"gpu_model"},["serial","high"]]}})"),
       R"({"id":"d1","name":null,"approval":null,"online":true,"compute_class":null,)"
       R"("hardware":{"os":null,"os_version":null,"cpu":{"model":null,"cores":null},)"
       R"("memory_mb":16384.0,"disk_free_mb":15.5,"disk_total_mb":null,"network_mbps":null,)"
       R"("gpus":[{"name":"RTX","memory_mb":24576.0,"driver":null}],"reported_at":null,)"
       R"("benchmark":{"a":{"y":[2.5],"z":1},"b":1},"benchmarked_at":null},)"
       R"("verification":{"flags":[{"code":"gpu_model","severity":null},)"
       R"({"code":"serial","severity":"high"}]}})"},
      {"cores at the top", fleet_of(R"({"id":"d1","hardware":{"cpu":{"cores":4294967295}}})"),
       "cores"},
      {"cpu null", fleet_of(R"({"id":"d1","hardware":{"cpu":null}})"), kBare},
      {"cores beyond 32 bits", fleet_of(R"({"id":"d1","hardware":{"cpu":{"cores":4294967296}}})"),
       "bad_answer/0"},
      {"cores -1", fleet_of(R"({"id":"d1","hardware":{"cpu":{"cores":-1}}})"), "bad_answer/0"},
      {"cores 4.5", fleet_of(R"({"id":"d1","hardware":{"cpu":{"cores":4.5}}})"), "bad_answer/0"},
      {"memory as text", fleet_of(R"({"id":"d1","hardware":{"memory_mb":"16384"}})"),
       "bad_answer/0"},
      {"another entry without an id", fleet_of(R"({"name":"x"},{"id":"d1"})"), "bad_answer/0"},
      {"hardware null", fleet_of(R"({"id":"x","hardware":null},{"id":"d1"})"), "bad_answer/0"},
      {"online null", fleet_of(R"({"id":"d1","online":null})"), "bad_answer/0"},
      {"gpus null", fleet_of(R"({"id":"d1","hardware":{"gpus":null}})"), "bad_answer/0"},
      {"flags null", fleet_of(R"({"id":"d1","verification":{"flags":null}})"), "bad_answer/0"},
      {"a flag without code", fleet_of(R"({"id":"d1","verification":{"flags":[{}]}})"),
       "bad_answer/0"},
      {"an empty array entry", fleet_of("[]"), "bad_answer/0"},
      {"no devices", {.status = 200, .body = R"({"more":[]})"}, "bad_answer/0"},
      {"devices null", {.status = 200, .body = R"({"devices":null})"}, "bad_answer/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/fleet", c.reply);
    const auto got = fleet_read(ctx, session->service(), token, "d1");
    if (!got) {
      EXPECT_EQ(got.error().code + "/" + std::to_string(got.error().status), c.want);
    } else if (c.want == "cores") {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->hardware.cpu->cores, 4294967295u);
    } else {
      EXPECT_EQ(specs_view_write(*got), c.want);
    }
  }
  for (const auto& k : session::failure_kinds(R"({"devices":[]})")) {
    SCOPED_TRACE(k.name);
    standin.clear_scripts();
    standin.script("GET", "/api/v1/fleet", k.reply);
    const auto got = fleet_read(ctx, session->service(), token, "d1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code + "/" + std::to_string(got.error().status), k.want);
  }
  EXPECT_TRUE(retest_reply_decode(R"({"device":{}})"));
  EXPECT_FALSE(retest_reply_decode(R"({"device":{}} {})"));
}

TEST(BenchMessageTest, TheLastLineThatSaysSomething) {
  const struct {
    std::string err;
    std::string want;
  } cases[] = {
      {"", "the test did not run"},
      {" \n\t\r\n", "the test did not run"},
      {"tarnwick-agent: PyTorch sees no CUDA accelerator\n", "PyTorch sees no CUDA accelerator"},
      {"first\ntarnwick-agent: the benchmark did not finish: killed\n\n\n",
       "the benchmark did not finish: killed"},
      {"tarnwick-agent:tarnwick-agent: twice\r\n", "twice"},
      {"  tarnwick-agent:  padded  \r\n  \n", "padded"},
      {"no line feed at the end", "no line feed at the end"},
      {"bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(bench_message(c.err), c.want) << c.err;
}

TEST(BenchMessageTest, ReasonsInTheirOrder) {
  const struct {
    std::string message;
    std::string want;
  } cases[] = {
      {"no Python was found for the benchmark",
       R"({"result":null,"why":"no_python","detail":null})"},
      {"PyTorch is not installed for this Python",
       R"({"result":null,"why":"no_torch","detail":null})"},
      {"PyTorch sees no CUDA accelerator", R"({"result":null,"why":"no_card","detail":null})"},
      {"NO CUDA and no python", R"({"result":null,"why":"no_python","detail":null})"},
      {"the agent could not be started: x", R"({"result":null,"why":"no_agent","detail":null})"},
      {"NO\xC2\xA0"
       "CUDA here",
       R"({"result":null,"why":"failed","detail":"NO\u00a0CUDA here"})"},
      {"Düsseldorf said no", R"({"result":null,"why":"failed","detail":"Düsseldorf said no"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_result(BenchOutcome(std::in_place_index<1>, c.message)).dump(),
              nlohmann::ordered_json::parse(c.want).dump())
        << c.message;
  }
  EXPECT_EQ(test_result(BenchOutcome(std::in_place_index<0>,
                                     nlohmann::json::parse(R"({"b":1,"a":[1,2.5]})")))
                .dump(),
            R"({"result":{"a":[1,2.5],"b":1},"why":null,"detail":null})");
  EXPECT_EQ(test_result(BenchOutcome(std::in_place_index<0>, nlohmann::json())).dump(),
            R"({"result":null,"why":null,"detail":null})");
}

// The benchmark through a fake agent program.
class BenchTest : public ::testing::Test {
 protected:
  api::CommandResult bench(const nlohmann::json& plan) {
    EXPECT_TRUE(home.plan({{"bench", plan}}));
    return test_computer(ctx, home.agent);
  }
  testing::FakeAgentHome home;
  base::Context ctx = base::Context::background();
};

TEST_F(BenchTest, ReadsWhatTheAgentPrinted) {
  const struct {
    const char* name;
    nlohmann::json plan;
    std::string want;
  } cases[] = {
      {"a result on several lines",
       {{"stdout",
         "\n  {\n    \"gpu\": \"Card\",\n    \"fp32_tflops\": 1.5,\n    \"boxed\": \"no\",\n"
         "    \"seconds\": 6, \"seconds\": 7\n  }\n"}},
       R"({"result":{"boxed":"no","fp32_tflops":1.5,"gpu":"Card","seconds":7},"why":null,"detail":null})"},
      {"null", {{"stdout", "null"}}, R"({"result":null,"why":null,"detail":null})"},
      {"not a result",
       {{"stdout", "done"}},
       R"({"result":null,"why":"failed","detail":"the test printed something that is not its result"})"},
      {"no card",
       {{"exit", 1}, {"stderr", {"tarnwick-agent: PyTorch sees no CUDA accelerator"}}},
       R"({"result":null,"why":"no_card","detail":null})"},
      {"a failure with blank lines after it",
       {{"exit", 1}, {"stderr", {"tarnwick-agent: the benchmark did not finish: boom", "", ""}}},
       R"({"result":null,"why":"failed","detail":"the benchmark did not finish: boom"})"},
      {"exit 2 and silence",
       {{"exit", 2}},
       R"({"result":null,"why":"failed","detail":"the test did not run"})"},
      // Far more than a pipe holds on both outputs: read together, nothing blocks.
      {"a flood on both pipes",
       {{"flood", 4u << 20}, {"stdout", R"({"gpu":"Card"})"}},
       R"({"result":{"gpu":"Card"},"why":null,"detail":null})"},
      {"a flood, then an error",
       {{"flood", 4u << 20}, {"exit", 1}, {"stderr", {"tarnwick-agent: no Python was found"}}},
       R"({"result":null,"why":"no_python","detail":null})"},
      // Past what is kept: the result's end is dropped, the reason's start.
      {"a flood past the limit, then a result",
       {{"flood", 12u << 20}, {"stdout", R"({"gpu":"Card"})"}},
       R"({"result":null,"why":"failed","detail":"the test printed something that is not its result"})"},
      {"a flood past the limit, then an error",
       {{"flood", 12u << 20}, {"exit", 1}, {"stderr", {"tarnwick-agent: no Python was found"}}},
       R"({"result":null,"why":"no_python","detail":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bench(c.plan)), c.want);
  }
  ASSERT_FALSE(home.starts().empty());
  EXPECT_EQ(home.starts().back()["argv"], nlohmann::json({home.agent.program, "bench"}));
}

TEST_F(BenchTest, AnAgentThatIsMissingOrCannotStart) {
  home.agent.program = home.dir / "missing";
  EXPECT_EQ(outcome(test_computer(ctx, home.agent)), "no_agent/0");
  home.agent.program = home.dir.path();
  EXPECT_EQ(outcome(test_computer(ctx, home.agent)), "no_agent/0") << "a folder is no program";
  home.agent.program = home.dir / "not-runnable";
  std::ofstream(home.agent.program) << "just text\n";
  ::chmod(home.agent.program.c_str(), 0644);
  EXPECT_EQ(outcome(test_computer(ctx, home.agent)),
            R"({"result":null,"why":"no_agent","detail":null})");

  // The application quitting ends a running test.
  home.agent.program = testing::fake_agent_program();
  ASSERT_TRUE(home.plan({{"bench", {{"linger_ms", 60000}}}}));
  const base::Context quitting = ctx.with_cancel();
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quitting.cancel();
  });
  EXPECT_EQ(outcome(test_computer(quitting, home.agent)), "agent_silent/0");
  quit.join();
}

// The real agent, with the interpreters it may meet. The agent gives its
// interpreter a clean environment, so each is a small script of its own.
TEST_F(BenchTest, TheRealAgentsSentencesComeThrough) {
  home.agent.program = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
  const std::string fake_torch = std::string(TARNWICK_SOURCE_DIR) + "/testing/fakes/python";
  const auto interpreter = [&](const std::string& name, const std::string& env,
                               const std::string& first = "") {
    const std::string path = home.dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << first << env
                        << " PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const struct {
    const char* name;
    std::string python;
    std::string want;
  } cases[] = {
      {"no python", home.dir / "missing", R"({"result":null,"why":"no_python","detail":null})"},
      {"no torch", interpreter("plain", "PYTHONPATH=" + home.dir.path()),
       R"({"result":null,"why":"no_torch","detail":null})"},
      {"no card", interpreter("cardless", "FAKE_TORCH_CUDA=0 PYTHONPATH=" + fake_torch),
       R"({"result":null,"why":"no_card","detail":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.agent.environment = {{"TARNWICK_PYTHON", c.python}};
    EXPECT_EQ(outcome(test_computer(ctx, home.agent)), c.want);
  }
  // The script measures for the seconds it is given (the agent's six); a
  // tenth of one measures the fake card as well.
  home.agent.environment = {
      {"TARNWICK_PYTHON", interpreter("carded", "FAKE_TORCH_CUDA=1 PYTHONPATH=" + fake_torch,
                                      "set -- \"$1\" \"$2\" 0.1 \"$4\"\n")}};
  const auto measured = test_computer(ctx, home.agent);
  ASSERT_TRUE(measured) << outcome(measured);
  EXPECT_EQ((*measured)["why"], nullptr) << measured->dump();
  EXPECT_EQ((*measured)["result"]["gpu"], "Fake Card") << measured->dump();
  EXPECT_TRUE((*measured)["result"].contains("fp32_tflops")) << measured->dump();
}

}  // namespace
}  // namespace tarnwick::desktop::specs
