// One refresh of this computer and the rules commands, against the fake agent
// program and its control endpoint on loopback.
#include "desktop/src/pairing/refresh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/child.hpp"
#include "base/files.hpp"
#include "desktop/src/agent/test/fake_agent.hpp"
#include "desktop/src/report/report.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::pairing {
namespace {

using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick::testing::TempDir;
using namespace std::chrono_literals;

const std::string kFake = tarnwick::testing::fake_agent_program();

struct Inputs final : rules::RuleInputs {
  std::optional<std::uint64_t> idle = 10000;
  rules::PowerSource source = rules::PowerSource::mains;
  int minute = 600;
  std::optional<std::uint64_t> idle_seconds() override { return idle; }
  rules::PowerSource power() override { return source; }
  int minute_of_day() override { return minute; }
};

json status(bool paused, bool connected = true) {
  return {{"version", "0.7.0"},     {"device_id", "dev-1"},
          {"name", "rig"},          {"server", "http://x"},
          {"connected", connected}, {"paused", paused},
          {"can_run_jobs", false},  {"models", {{"b", 1}, {"a", [] { return json::array(); }()}}}};
}

// The fake's home, the tray's line, the settings file and the rule inputs.
struct Computer : tarnwick::testing::FakeAgentHome {
  shell::KeptLine line{"Starting\u2026"};
  std::string settings = dir / "app/settings.json";
  Inputs inputs;
  std::optional<base::Child> running;

  void plan(json connect) { ASSERT_TRUE(FakeAgentHome::plan({{"connect", std::move(connect)}})); }
  // An agent that answers, started by the test (the refresh then starts none).
  void run_agent(const json& answer) {
    plan({{"control", "ok"}, {"status", answer}});
    ASSERT_TRUE(enrol());
    running = run_elsewhere();
    ASSERT_TRUE(running);
  }
  void write_rules(const Rules& r) {
    Settings s;
    s.rules = r;
    ASSERT_TRUE(settings_write(settings, s));
  }
};

TEST(AgentRefresh, PausesAndResumesOnlyWhenTheAgentDiffersFromTheRules) {
  Computer c;
  c.run_agent(status(false));
  const auto pauses = [&] {
    int n = 0;
    for (const auto& l : c.calls()) n += l.starts_with("POST");
    return n;
  };
  ComputerView v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(pauses(), 0) << "no reason and a running agent: nothing to send";
  EXPECT_EQ(c.line.text(), "Connected");

  c.write_rules(Rules{.only_idle = true, .idle_minutes = 5});
  c.inputs.idle = 10;
  v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(c.calls().back(), "POST /v1/pause");
  ASSERT_TRUE(v.agent.status);
  EXPECT_TRUE(v.agent.status->paused) << "the agent's answer replaces the status";
  EXPECT_EQ(v.held, rules::WaitReason::in_use);
  EXPECT_EQ(c.line.text(), "Waiting: this computer is in use");
  agent_refresh(c.agent, c.line, c.settings, c.inputs);
  agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(pauses(), 1) << "already paused: sent once only";

  c.inputs.idle = std::nullopt;
  agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(c.line.text(), "Waiting: a rule cannot be checked");
  EXPECT_EQ(pauses(), 1);

  c.inputs.idle = 600;
  v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(c.calls().back(), "POST /v1/resume");
  EXPECT_EQ(pauses(), 2);
  EXPECT_EQ(v.held, std::nullopt);
  EXPECT_EQ(c.line.text(), "Connected");

  // The view: every key in order, the rules as normalised, models passed on
  // with sorted keys.
  Settings odd;
  odd.quorl = Quorl{"q1", "Home"};
  odd.rules = Rules{.idle_minutes = 1000, .from_minute = 1500};
  ASSERT_TRUE(settings_write(c.settings, odd));
  v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(
      status_view_write(v),
      R"({"agent":{"found":true,"enrolled":true,"status":{"version":"0.7.0","device_id":"dev-1",)"
      R"("name":"rig","server":"http://x","connected":true,"paused":false,"can_run_jobs":false,)"
      R"("models":{"a":[],"b":1}},"trouble":null},"quorl":{"id":"q1","name":"Home"},)"
      R"("rules":{"paused_by_hand":false,"only_idle":false,"idle_minutes":240,"only_mains":false,)"
      R"("only_hours":false,"from_minute":60,"to_minute":420},"held":null})");
}

TEST(AgentRefresh, WithoutAnAgentNothingIsSentAndTheLineSaysWhy) {
  Computer c;
  c.plan({{"control", "none"}});
  c.write_rules(Rules{.paused_by_hand = true});
  ComputerView v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(v.held, rules::WaitReason::by_hand) << "a reason even when not enrolled";
  EXPECT_FALSE(v.agent.enrolled);
  EXPECT_EQ(c.line.text(), "This computer is not in a quorl yet");
  EXPECT_TRUE(c.calls().empty());

  // set_paused while the agent is down: written, "agent_silent".
  ASSERT_TRUE(base::write_file_atomic(c.agent.folder + "/agent.json", "{}"));
  auto got = set_paused(c.agent, c.line, c.settings, c.inputs, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "agent_silent");
  EXPECT_FALSE(settings_parse(c.settings).rules.paused_by_hand);
  EXPECT_EQ(c.line.text(), "Starting\u2026") << "enrolled, our agent is starting";

  // set_rules keeps the pause by hand stored in the file.
  ASSERT_TRUE(set_paused(c.agent, c.line, c.settings, c.inputs, true).error().code ==
              "agent_silent");
  auto ruled = set_rules(c.agent, c.line, c.settings, c.inputs,
                         Rules{.paused_by_hand = false, .only_idle = true, .idle_minutes = 0});
  ASSERT_TRUE(ruled) << "set_rules answers the view whether or not the agent answered";
  const Rules stored = settings_parse(c.settings).rules;
  EXPECT_TRUE(stored.paused_by_hand);
  EXPECT_TRUE(stored.only_idle);
  EXPECT_EQ(stored.idle_minutes, 1u) << "normalised before writing";
  EXPECT_EQ((*ruled)["rules"]["idle_minutes"], 1);

  // An unwritable settings file: "settings", and no refresh.
  c.line.set_text("untouched");
  const std::string blocked = c.dir / "blocked";
  ASSERT_TRUE(base::write_file_atomic(blocked, "a file where the folder should be"));
  EXPECT_EQ(set_paused(c.agent, c.line, blocked + "/settings.json", c.inputs, true).error().code,
            "settings");
  EXPECT_EQ(set_rules(c.agent, c.line, blocked + "/settings.json", c.inputs, Rules{}).error().code,
            "settings");
  EXPECT_EQ(c.line.text(), "untouched");
}

TEST(AgentRefresh, AnAgentThatCannotBeKeptRunningIsTroubleInTheLine) {
  Computer c;
  c.plan({{"exit", 1}});
  ASSERT_TRUE(base::write_file_atomic(c.agent.folder + "/agent.json", "{}"));
  ComputerView v;
  for (int i = 0; i < 4 && !v.agent.trouble; ++i) {
    {
      std::lock_guard lock(c.agent.child_mu);
      if (c.agent.child) {
        ASSERT_TRUE(c.agent.child->wait_ended(30s));
      }
    }
    v = agent_refresh(c.agent, c.line, c.settings, c.inputs);
  }
  ASSERT_TRUE(v.agent.trouble);
  EXPECT_TRUE(v.agent.trouble->starts_with("The agent stopped 3 times")) << *v.agent.trouble;
  EXPECT_EQ(c.line.text(), "Trouble: open Tarnwick to see why");
  const json view = status_view_json(v);
  EXPECT_EQ(view["agent"]["status"], nullptr);
  EXPECT_EQ(view["agent"]["trouble"], *v.agent.trouble);
}

TEST(AgentRefresh, TroubleFilesOneErrorReportARunAndAMissingProgramNone) {
  tarnwick::testing::standin::Standin service;
  ASSERT_TRUE(service.start());
  auto reporter = report::make_reporter(
      "http://key@127.0.0.1:" + std::to_string(service.port()) + "/7", "0.2.0", {}, true);
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(report::set_process_reporter(reporter));
  const base::http::Client http(base::http::Options{.timeout = 10s});
  const auto reports = [&] {
    auto got =
        http.send(base::Context::background(), {.url = service.base_url() + "/standin/reports"});
    return got ? json::parse(got->body) : json();
  };

  Computer c;
  ASSERT_TRUE(base::write_file_atomic(c.agent.folder + "/agent.json", "{}"));
  c.agent.program = c.dir / "absent";
  for (int i = 0; i < 3; ++i) agent_refresh(c.agent, c.line, c.settings, c.inputs);
  EXPECT_EQ(c.line.text(), "Trouble: open Tarnwick to see why");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(reports().size(), 0u) << "a missing program is never reported";

  c.agent.program = kFake;
  c.plan({{"exit", 1}});
  for (int i = 0; i < 8; ++i) {
    {
      std::lock_guard lock(c.agent.child_mu);
      if (c.agent.child) {
        ASSERT_TRUE(c.agent.child->wait_ended(30s));
      }
    }
    agent_refresh(c.agent, c.line, c.settings, c.inputs);
  }
  ASSERT_TRUE(eventually([&] { return reports().size() >= 1u; }));
  std::this_thread::sleep_for(500ms);
  const json got = reports();
  ASSERT_EQ(got.size(), 1u) << "one report a run, however often the trouble is found";
  EXPECT_NE(
      got[0]["body"].get<std::string>().find("the agent keeps stopping, or could not be started"),
      std::string::npos);
}

}  // namespace
}  // namespace tarnwick::desktop::pairing
