// The connected agent's sessions end to end: `connect --insecure-open-sessions`
// against the stand-in, an "access" event opening a terminal over the relay,
// "access_end" ending it, the kinds in the hardware report, and expired
// session keys tidied at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "agent/access/test/fixture.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::agentcmd {
namespace {

namespace fs = std::filesystem;
using access::testing::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/K6gmqQYf6SUga3ei1ETqMUu5Tv4YpbCSMAvmAKa5b";

class ConnectedSessions : public access::testing::RunnerTest {
 protected:
  // `connect --insecure-open-sessions` with the identity `file`, its
  // standard error into `log`.
  base::Result<base::Child> Connect(const std::string& file, const std::string& home,
                                    const std::string& log,
                                    tarnwick::testing::EnvChanges env = {}) {
    base::Fd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::ChildSpec spec;
    spec.argv = {kAgent, "connect", "--identity", file, "--insecure-open-sessions"};
    env.insert(
        {{"TARNWICK_SENTRY_DSN", "off"}, {"TMPDIR", home}, {"XDG_CONFIG_HOME", home + "/cfg"}});
    spec.env = tarnwick::testing::environment_with(env);
    spec.err = base::Stream::fd;
    spec.fds[2] = err.get();
    return base::Child::start(spec);
  }

  // An "access" event for `device` opens a terminal whose shell answers over
  // the relay; "access_end" ends it, and the relay is closed cleanly.
  void ServesATerminal(const std::string& device, const std::string& id) {
    auto& standin = device_.standin();
    json order = Order(id);
    order["device_id"] = device;
    const json envelope = json::parse(Sign(order));
    ASSERT_TRUE(
        standin.push(device, "access", json{{"session_id", id}, {"envelope", envelope}}.dump()));
    ASSERT_TRUE(relay().wait_open(id, 20s));
    EXPECT_EQ(relay().device(id), device);
    EXPECT_EQ(NextText(id), json({{"ready", true}}));
    ASSERT_TRUE(relay().send(id, "echo in=$TARNWICK_SESSION:$((1 + 1))\n", true));
    EXPECT_TRUE(relay().read_until(id, "in=" + id + ":2", 20s));
    ASSERT_TRUE(standin.push(device, "access_end", json{{"session_id", id}}.dump()));
    bool clean = false;
    EXPECT_TRUE(relay().wait_closed(id, 20s, &clean));
    EXPECT_TRUE(clean);
  }
};

TEST_F(ConnectedSessions, AnAccessEventOpensATerminalAndAccessEndEndsIt) {
  tarnwick::testing::TempDir home;
  const std::string keys = home.path() + "/authorized_keys";
  const std::string stale = *access::keyLine(kAgent, "11111111-0000-4000-8000-0000000000aa", kKey,
                                             access::Clock::now() - 1h);
  const std::string owner = "ssh-ed25519 AAAAowner owner@desk";
  std::ofstream(keys) << owner << "\n" << stale << "\n";
  const std::string log = home.path() + "/connect.err";
  auto agent =
      Connect(device_.file(), home.path(), log,
              {{"TARNWICK_SSH_ADDRESS", "127.0.0.1:2222"}, {"TARNWICK_SSH_AUTHORIZED_KEYS", keys}});
  ASSERT_TRUE(agent) << agent.error().message();

  auto& standin = device_.standin();
  auto report = standin.wait_event(device_.id(), "inspect", 20s);
  ASSERT_TRUE(report);
  const json hardware = json::parse(report->payload);
  EXPECT_EQ(hardware["access"], json::array({"terminal"}))
      << "no ssh in the open, and no notebook for an agent running as root: Jupyter refuses to "
         "serve as root";
  EXPECT_NE(std::find(hardware["isolation"].begin(), hardware["isolation"].end(), "sandbox"),
            hardware["isolation"].end());
  EXPECT_EQ(*base::read_file(keys), owner + "\n") << "the expired session line is tidied away";

  const std::string id = "11111111-0000-4000-8000-0000000000ab";
  ServesATerminal(device_.id(), id);

  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait_ended(20s));
  EXPECT_EQ(agent->reap().code, 0);
  const std::string out = *base::read_file(log);
  EXPECT_NE(out.find("WARNING: interactive sessions run WITHOUT ISOLATION"), std::string::npos)
      << out;
  EXPECT_NE(out.find("interactive access on this machine: [terminal]"), std::string::npos) << out;
  EXPECT_NE(out.find("session " + id + " (terminal) is starting"), std::string::npos) << out;
  EXPECT_NE(out.find("session " + id + " ended after "), std::string::npos) << out;
  EXPECT_EQ(out.find(device_.token()), std::string::npos);
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tarnwick-session-")) << e.path();
  }
}

// A server address typed with its scheme in capitals is kept as typed, and
// read as "http" wherever the agent tests it: the open sessions are allowed
// and a session's relay is reached.
TEST_F(ConnectedSessions, AServerTypedWithItsSchemeInCapitalsServesSessions) {
  tarnwick::testing::TempDir home;
  const std::string file = home.path() + "/agent.json";
  auto& standin = device_.standin();
  const std::string server = "HTTP" + standin.base_url().substr(4);
  ASSERT_TRUE(server.starts_with("HTTP://127.0.0.1:")) << server;
  auto enrolled = tarnwick::testing::run_program(
      {kAgent, "enroll", "--server", server, "--code", "-", "--name", "caps", "--identity", file},
      {{"TARNWICK_SENTRY_DSN", "off"}, {"TARNWICK_IDENTITY_PLAIN", "1"}},
      standin.issue_code() + "\n");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  auto identity = enroll::Load(file);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->Server, server);

  const std::string log = home.path() + "/connect.err";
  auto agent = Connect(file, home.path(), log);
  ASSERT_TRUE(agent) << agent.error().message();
  const auto report = standin.wait_event(identity->DeviceID, "inspect", 20s);
  ASSERT_TRUE(report) << base::read_file(log).value_or("");
  EXPECT_EQ(json::parse(report->payload)["access"], json::array({"terminal"}));
  ServesATerminal(identity->DeviceID, "11111111-0000-4000-8000-0000000000ac");

  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait_ended(20s));
  EXPECT_EQ(agent->reap().code, 0) << base::read_file(log).value_or("");
  const std::string out = *base::read_file(log);
  EXPECT_NE(out.find("interactive access on this machine: [terminal]"), std::string::npos) << out;
  EXPECT_EQ(out.find(identity->Token), std::string::npos);
}

TEST_F(ConnectedSessions, OpenSessionsOnlyAgainstThisMachine) {
  auto identity = device_.identity();
  identity.Server = "https://tarnwick.example";
  const std::string file = device_.file() + ".remote";
  ASSERT_TRUE(base::write_file_atomic(file, enroll::Encode(identity, {})));
  auto ran = tarnwick::testing::run_program(
      {kAgent, "connect", "--identity", file, "--insecure-open-sessions"},
      {{"TARNWICK_SENTRY_DSN", "off"}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.ends_with(
      "tarnwick-agent: --insecure-open-sessions: sessions run in the open only against a server "
      "on this machine (http://localhost or http://127.0.0.1)\n"))
      << ran.err;
}

}  // namespace
}  // namespace tarnwick::agentcmd
