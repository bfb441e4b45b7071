// The agent's supervision against the fake agent program (testing/fake_agent):
// real child processes, a real control endpoint on loopback.
#include "desktop/src/agent/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "desktop/src/agent/test/fake_agent.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::agent {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick::testing::living_in_group;
using tarnwick::testing::TempDir;
using namespace std::chrono_literals;

using tarnwick::testing::fake_agent_program;
std::string fake_agent() { return fake_agent_program(); }

json good_status(bool paused = false) {
  return {{"version", "0.7.0"},   {"device_id", "dev-1"},
          {"name", "rig"},        {"server", "http://127.0.0.1:1"},
          {"connected", true},    {"paused", paused},
          {"can_run_jobs", true}, {"models", {{"runtime", "none"}}}};
}

// The fake's home, with the restart limit's clock in the test's hands.
struct Fixture : tarnwick::testing::FakeAgentHome {
  Clock::time_point now = Clock::now();
  explicit Fixture(json p = json::object()) {
    agent.now = [this] { return now; };
    set_plan(std::move(p));
  }
  void set_plan(json p) { ASSERT_TRUE(plan(std::move(p))); }
};

// An agent started elsewhere: the fake, run by the test itself.
struct Foreign {
  std::optional<base::Child> child;
  explicit Foreign(Fixture& f) : child(f.run_elsewhere()) {
    EXPECT_TRUE(child);
    EXPECT_EQ(::access((f.agent.folder + "/control.json").c_str(), F_OK), 0);
  }
};

TEST(AgentEnsureRunning, TheRestartLimitAllowsThreeStartsInAnyTenMinutes) {
  Fixture f(json{{"connect", {{"exit", 1}, {"stderr", {"tarnwick-agent: no identity"}}}}});
  f.enrol();
  const auto t0 = f.now;
  const std::string limit =
      "The agent stopped 3 times in ten minutes and was not started again. Its log is agent.log "
      "in " +
      f.agent.folder + ".";
  const struct {
    int at_s;
    bool starts;
  } steps[] = {{0, true},    {10, true},   {20, true},  {30, false}, {599, false},  {600, true},
               {605, false}, {609, false}, {610, true}, {620, true}, {1199, false}, {1210, true}};
  std::size_t started = 0;
  for (const auto& s : steps) {
    f.now = t0 + std::chrono::seconds(s.at_s);
    ASSERT_TRUE(f.child_ended());
    const AgentView v = agent_ensure_running(f.agent);
    if (s.starts) ++started;
    EXPECT_EQ(v.trouble.value_or(""), s.starts ? "" : limit) << "at " << s.at_s << " s";
    EXPECT_FALSE(v.status);
    ASSERT_TRUE(eventually([&] { return f.starts().size() == started; })) << "at " << s.at_s;
  }
  ASSERT_TRUE(f.child_ended());
  EXPECT_EQ(*base::read_file(f.agent.folder + "/agent.log"), "tarnwick-agent: no identity\n")
      << "the log holds the latest agent's standard error only";
  struct stat st {};
  ASSERT_EQ(::stat((f.agent.folder + "/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentEnsureRunning, AsksOnlyWhenEnrolledStartsOnceAndUsesAnAgentStartedElsewhere) {
  Fixture f(json{{"connect", {{"control", "ok"}, {"status", good_status()}}}});
  {
    // Not enrolled: an agent that answers is not even asked.
    Foreign other(f);
    const AgentView v = agent_ensure_running(f.agent);
    EXPECT_TRUE(v.found);
    EXPECT_FALSE(v.enrolled);
    EXPECT_FALSE(v.status);
    EXPECT_FALSE(v.trouble);
    EXPECT_TRUE(f.calls().empty());
    // Enrolled: the agent started elsewhere answers, nothing is started.
    f.enrol();
    const AgentView asked = agent_ensure_running(f.agent);
    ASSERT_TRUE(asked.status);
    EXPECT_EQ(asked.status->device_id, "dev-1");
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"GET /v1/status"}));
    EXPECT_EQ(f.starts().size(), 1u) << "only the test's own start";
  }
  // It went away; our own child starts, and while it runs (its endpoint is
  // not up yet) no second one is started.
  f.set_plan({{"connect", {{"control", "none"}}}});
  (void)base::remove_file(f.agent.folder + "/control.json");
  for (int i = 0; i < 3; ++i) {
    const AgentView v = agent_ensure_running(f.agent);
    EXPECT_FALSE(v.status);
    EXPECT_FALSE(v.trouble);
  }
  EXPECT_TRUE(eventually([&] { return f.starts().size() == 2u; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.starts().size(), 2u);
  const auto argv = f.starts().back()["argv"];
  EXPECT_EQ(argv, json::array({fake_agent(), "connect", "--control"}));
}

TEST(AgentEnsureRunning, AMissingOrBrokenProgramIsTroubleAndNeverTripsTheLimit) {
  Fixture f;
  f.enrol();
  for (const std::string& program : {f.dir / "absent", f.dir.path()}) {
    f.agent.program = program;
    EXPECT_EQ(agent_ensure_running(f.agent).trouble.value_or(""), kTroubleMissing) << program;
  }
  f.agent.program = f.dir / "not-runnable";
  ASSERT_TRUE(base::write_file_atomic(f.agent.program, "#!/bin/sh\n", 0600));
  for (int i = 0; i < 5; ++i) {
    const AgentView v = agent_ensure_running(f.agent);
    EXPECT_TRUE(v.found);
    EXPECT_TRUE(v.trouble.value_or("").starts_with("The agent could not be started: "))
        << v.trouble.value_or("");
  }
  EXPECT_TRUE(f.agent.starts.empty());
}

TEST(AgentEnsureRunning, TheAgentInheritsNoDescriptorOfOurs) {
  // A pipe left inheritable by someone else in this process: an agent that
  // held its write end would keep a later reader of the pipe waiting forever.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fixture f(json{{"connect", {{"control", "none"}}}});
  f.enrol();
  agent_ensure_running(f.agent);
  ASSERT_TRUE(eventually([&] { return f.starts().size() == 1u; }));
  ASSERT_EQ(f.starts()[0]["fds"], json::array()) << f.starts()[0].dump();
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0) << "the reader sees the end of the pipe";
  ::close(fds[0]);
}

TEST(AgentSupervision, NothingStartsTheAgentWhileItIsForgottenOrWhileLeaving) {
  Fixture f(json{{"connect", {{"control", "none"}}}, {"forget", {{"linger_ms", 1500}}}});
  f.enrol();
  std::atomic<bool> forgetting{true};
  std::optional<std::string> forgot{"not run"};
  std::thread forget([&] {
    forgot = agent_forget(f.agent);
    forgetting = false;
  });
  ASSERT_TRUE(eventually([&] { return f.starts().size() == 1u; })) << "forget started";
  int polls = 0;
  while (forgetting) {
    const AgentView v = agent_ensure_running(f.agent);
    EXPECT_FALSE(v.trouble);
    ++polls;
    std::this_thread::sleep_for(20ms);
  }
  forget.join();
  EXPECT_EQ(forgot, std::nullopt);
  EXPECT_GT(polls, 0);
  EXPECT_EQ(f.starts().size(), 1u) << "no poll started the agent between stop and forget";
  EXPECT_NE(::access((f.agent.folder + "/agent.json").c_str(), F_OK), 0);

  f.enrol();
  f.agent.leaving = [] { return true; };
  agent_ensure_running(f.agent);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.starts().size(), 1u) << "no start while leaving";
  f.agent.leaving = nullptr;
  agent_ensure_running(f.agent);
  EXPECT_TRUE(eventually([&] { return f.starts().size() == 2u; }));
}

TEST(AgentStop, StopsTheStartedAgentWithItsWholeGroupAndDeletesTheControlFile) {
  for (const char* body : {"sleep 600 & wait",  // ends on SIGTERM
                           "trap '' TERM; sleep 600 & sleep 600 & wait; wait"}) {  // ignores it
    TempDir dir;
    Agent agent;
    agent.folder = dir.path();
    agent.stop_grace = std::chrono::milliseconds(300);
    ASSERT_TRUE(base::write_file_atomic(dir / "control.json", "{}"));
    auto child = platform::Child::spawn({"/bin/sh", "-c", body});
    ASSERT_TRUE(child);
    const pid_t group = child->pid();
    agent.child = std::move(*child);
    for (int i = 0; i < 200 && living_in_group(group) < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    agent_stop(agent);
    EXPECT_FALSE(agent.child.has_value());
    EXPECT_EQ(living_in_group(group), 0) << body;
    EXPECT_NE(::access((dir / "control.json").c_str(), F_OK), 0);
  }
}

TEST(AgentStop, LeavesAloneAnAgentItDidNotStart) {
  TempDir dir;
  Agent agent;
  agent.folder = dir.path();
  ASSERT_TRUE(base::write_file_atomic(dir / "control.json", "{}"));
  agent_stop(agent);
  EXPECT_EQ(::access((dir / "control.json").c_str(), F_OK), 0);
}

TEST(AgentEnroll, TheCodeGoesThroughStandardInputAndNeverIntoTheCommandLineOrTheText) {
  const std::string code = "TW-ABCD-EFGH-JKLM";
  const struct {
    json verb;
    std::optional<std::string> want;
  } cases[] = {
      {{{"exit", 0}}, std::nullopt},
      {{{"exit", 1},
        {"stderr", {"tarnwick-agent: the code " + code + " is used; " + code, "", "  "}}},
       "tarnwick-agent: the code [code] is used; [code]"},
      {{{"exit", 1}, {"stderr", {"first", "  last line  \r"}}}, "  last line  "},
      {{{"exit", 1}, {"stderr", {"", " \t"}}}, "the agent refused"},
      {{{"exit", 2}}, "the agent refused"},
  };
  for (const auto& c : cases) {
    Fixture f(json{{"enroll", c.verb}});
    EXPECT_EQ(agent_enroll(f.agent, "http://127.0.0.1:9", code, "rig"), c.want) << c.verb.dump();
    const auto started = f.starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["argv"],
              json::array({fake_agent(), "enroll", "--server", "http://127.0.0.1:9", "--code", "-",
                           "--name", "rig"}));
    EXPECT_EQ(started[0]["stdin"], code);
  }
  // A text that holds no code, and an empty code, come back whole (and end).
  EXPECT_EQ(enroll_failure_text("tarnwick-agent: refused\n", ""), "tarnwick-agent: refused");
  EXPECT_EQ(enroll_failure_text("a\r\nb\r\n\r\n", "b"), "[code]");
  EXPECT_EQ(enroll_failure_text("bad \xff byte\n", "c"), "bad \xEF\xBF\xBD byte");
  Fixture missing;
  missing.agent.program = missing.dir / "absent";
  EXPECT_TRUE(agent_enroll(missing.agent, "s", code, "n")
                  .value_or("")
                  .starts_with("the agent could not be started: "));
}

TEST(AgentForget, StopsOurAgentRunsForgetAndPausesAnAgentWeDidNotStart) {
  const struct {
    json verb;
    std::optional<std::string> want;
  } cases[] = {
      {{{"exit", 0}}, std::nullopt},
      {{{"exit", 1}}, ""},
      {{{"exit", 1}, {"stderr", {"  tarnwick-agent: could not remove the identity: busy", ""}}},
       "tarnwick-agent: could not remove the identity: busy"},
  };
  for (const auto& c : cases) {
    Fixture f(json{{"forget", c.verb}, {"connect", {{"control", "none"}}}});
    f.enrol();
    agent_ensure_running(f.agent);
    ASSERT_TRUE(eventually([&] { return f.starts().size() == 1u; }));
    pid_t ours = 0;
    {
      std::lock_guard lock(f.agent.child_mu);
      ours = f.agent.child->pid();
    }
    EXPECT_EQ(agent_forget(f.agent), c.want) << c.verb.dump();
    EXPECT_EQ(living_in_group(ours), 0);
    EXPECT_EQ(f.starts().back()["argv"], json::array({fake_agent(), "forget"}));
  }

  // An agent started by hand still answers after the identity is gone: it is
  // paused, and the view says so while it answers.
  Fixture f(json{{"connect", {{"control", "ok"}, {"status", good_status()}}}});
  f.enrol();
  {
    Foreign other(f);
    EXPECT_EQ(agent_forget(f.agent), std::nullopt);
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"POST /v1/pause"}));
    const AgentView v = agent_ensure_running(f.agent);
    EXPECT_FALSE(v.enrolled);
    EXPECT_EQ(v.trouble.value_or(""), kTroubleOrphan);
  }
  EXPECT_FALSE(agent_ensure_running(f.agent).trouble) << "gone: the note goes too";
}

// ---- The control client -------------------------------------------------------

TEST(ControlClient, TheAddressIsTheLoopbackOneOrNothingIsSent) {
  const struct {
    std::string_view address;
    std::optional<unsigned> port;
  } cases[] = {
      {"127.0.0.1:1", 1},       {"127.0.0.1:65535", 65535},  {"127.0.0.1:08080", 8080},
      {"127.0.0.1:", {}},       {"127.0.0.1:0", {}},         {"127.0.0.1:65536", {}},
      {"127.0.0.1:123456", {}}, {"127.0.0.1:80@evil", {}},   {"127.0.0.1:80/x", {}},
      {"127.0.0.1:80 ", {}},    {"localhost:80", {}},        {"127.0.0.2:80", {}},
      {"127.0.0.10:80", {}},    {"http://127.0.0.1:80", {}}, {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(control_port(c.address), c.port) << c.address;
}

TEST(ControlClient, EveryDamageIsNoStatusAndTheAgentIsLeftAsItWas) {
  Fixture f(json{{"connect", {{"control", "ok"}, {"status", good_status()}}}});
  f.enrol();
  Foreign other(f);
  const std::string good = *base::read_file(f.agent.folder + "/control.json");
  const json file = json::parse(good);
  {
    // No proxy ever sees the token, not even one the environment names.
    ::setenv("http_proxy", "http://127.0.0.2:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.2:9", 1);
    const bool answered = agent_control_request(f.agent, "GET", "/v1/status").has_value();
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(answered);
  }

  // A listener that must never hear from us: the "@" trick names it as a host.
  const std::string port = file["address"].get<std::string>().substr(10);
  const std::vector<std::string> damaged{
      std::string("{\"address\": \"127.0.0.1:") + port + "\"}",
      std::string("not json"),
      std::string("[\"127.0.0.1:") + port + "\", \"" + file["token"].get<std::string>() + "\"]",
      json{{"address", "127.0.0.1:" + port + "@127.0.0.2"}, {"token", file["token"]}}.dump(),
      json{{"address", "127.0.0.2:" + port}, {"token", file["token"]}}.dump(),
      json{{"address", "127.0.0.1:" + port}, {"token", 5}}.dump(),
      json{{"address", "127.0.0.1:" + port}, {"token", "a\r\nX: y"}}.dump(),
      good + good};
  for (const std::string& text : damaged) {
    ASSERT_TRUE(base::write_file_atomic(f.agent.folder + "/control.json", text));
    EXPECT_FALSE(agent_control_request(f.agent, "POST", "/v1/pause")) << text;
  }
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"GET /v1/status"}))
      << "nothing more reached the agent";
  (void)base::remove_file(f.agent.folder + "/control.json");
  EXPECT_FALSE(agent_control_request(f.agent, "GET", "/v1/status"));
  ASSERT_TRUE(base::write_file_atomic(f.agent.folder + "/control.json", good));
  EXPECT_EQ(agent_status_query(f.agent), "dev-1");
  (void)base::remove_file(f.agent.folder + "/agent.json");
  EXPECT_EQ(agent_status_query(f.agent), std::nullopt) << "not enrolled: nothing is asked";
  EXPECT_EQ(f.calls().size(), 2u);
  EXPECT_EQ(agent_device_id(f.agent), "dev-1") << "the running agent is asked all the same";
  EXPECT_EQ(f.calls().size(), 3u);
  (void)base::remove_file(f.agent.folder + "/control.json");
  EXPECT_EQ(agent_device_id(f.agent), std::nullopt) << "no answer, no device id";
}

TEST(ControlClient, AnswersOfTheWrongShapeAreNoStatus) {
  json no_models = good_status();
  no_models.erase("models");
  json no_paused = good_status();
  no_paused.erase("paused");
  json text_connected = good_status();
  text_connected["connected"] = "yes";
  const struct {
    json connect;
    bool status;
  } cases[] = {
      {{{"control", "ok"}, {"status", no_models}}, true},
      {{{"control", "ok"}, {"status", no_paused}}, false},
      {{{"control", "ok"}, {"status", text_connected}}, false},
      {{{"control", "ok"}, {"status", json::array({"0.7.0", "d", "n", "s", true, false, true})}},
       false},
      {{{"control", "garbage"}, {"garbage", "{\"version\": 7"}}, false},
      {{{"control", "garbage"}, {"garbage", good_status().dump() + " x"}}, false},
      {{{"control", "garbage"}, {"garbage", ""}}, false},
      {{{"control", "500"}}, false},
  };
  for (const auto& c : cases) {
    Fixture f(json{{"connect", c.connect}});
    Foreign other(f);
    auto got = agent_control_request(f.agent, "GET", "/v1/status");
    EXPECT_EQ(got.has_value(), c.status) << c.connect.dump();
    if (got) {
      EXPECT_TRUE(got->models.is_null()) << "an answer without models gives null";
    }
  }
}

TEST(ControlClient, AnEndpointThatNeverAnswersGivesNoStatusWithinTheLimit) {
  Fixture f(json{{"connect", {{"control", "stall"}}}});
  // A shorter limit than the home's: the stall is waited out either way.
  f.agent.control = std::make_shared<const base::http::Client>(
      base::http::Options{.timeout = 500ms, .no_proxy = true});
  f.enrol();
  Foreign other(f);
  const AgentView v = agent_ensure_running(f.agent);
  EXPECT_FALSE(v.status);
  EXPECT_FALSE(v.trouble);
  // The fake notes a call once it has read it, which a loaded machine may
  // put after the limit.
  EXPECT_TRUE(eventually([&] { return !f.calls().empty(); }));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"GET /v1/status"}));
}

}  // namespace
}  // namespace tarnwick::desktop::agent
