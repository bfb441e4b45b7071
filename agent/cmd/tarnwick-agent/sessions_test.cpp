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

class ConnectedSessions : public access::testing::RunnerTest {};

TEST_F(ConnectedSessions, AnAccessEventOpensATerminalAndAccessEndEndsIt) {
  tarnwick::testing::TempDir home;
  const std::string keys = home.path() + "/authorized_keys";
  const std::string stale = *access::keyLine(kAgent, "11111111-0000-4000-8000-0000000000aa", kKey,
                                             access::Clock::now() - 1h);
  const std::string owner = "ssh-ed25519 AAAAowner owner@desk";
  std::ofstream(keys) << owner << "\n" << stale << "\n";
  const std::string log = home.path() + "/connect.err";
  base::Fd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::ChildSpec spec;
  spec.argv = {kAgent, "connect", "--identity", device_.file(), "--insecure-open-sessions"};
  spec.env = tarnwick::testing::environment_with({{"TARNWICK_SENTRY_DSN", "off"},
                                                  {"TMPDIR", home.path()},
                                                  {"XDG_CONFIG_HOME", home.path() + "/cfg"},
                                                  {"TARNWICK_SSH_ADDRESS", "127.0.0.1:2222"},
                                                  {"TARNWICK_SSH_AUTHORIZED_KEYS", keys}});
  spec.err = base::Stream::fd;
  spec.fds[2] = err.get();
  auto agent = base::Child::start(spec);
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
  const json envelope = json::parse(Sign(Order(id)));
  ASSERT_TRUE(standin.push(device_.id(), "access",
                           json{{"session_id", id}, {"envelope", envelope}}.dump()));
  ASSERT_TRUE(relay().wait_open(id, 20s));
  EXPECT_EQ(NextText(id), json({{"ready", true}}));
  ASSERT_TRUE(relay().send(id, "echo in=$TARNWICK_SESSION:$((1 + 1))\n", true));
  EXPECT_TRUE(relay().read_until(id, "in=" + id + ":2", 20s));
  ASSERT_TRUE(standin.push(device_.id(), "access_end", json{{"session_id", id}}.dump()));
  bool clean = false;
  EXPECT_TRUE(relay().wait_closed(id, 20s, &clean));
  EXPECT_TRUE(clean);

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
