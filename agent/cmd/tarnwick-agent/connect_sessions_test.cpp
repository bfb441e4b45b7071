// Sessions of the connected agent in the real box: an agent killed while a
// terminal and an SSH session are live leaves their boxes, folders, terms and
// the customer's key behind, and its next start clears all of it away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/access/test/fixture.hpp"
#include "agent/guard/box.hpp"
#include "base/files.hpp"
#include "testing/isolation/isolation.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::agentcmd {
namespace {

namespace fs = std::filesystem;
using access::testing::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";
const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/K6gmqQYf6SUga3ei1ETqMUu5Tv4YpbCSMAvmAKa5b";
const std::string kOwnerKey = "ssh-ed25519 AAAAowner owner@desk\n";

class BoxedSessions : public access::testing::RunnerTest {
 protected:
  void SetUp() override {
    iso_ = tarnwick::testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    iso_.export_child_env();
    root_ = iso_.fresh_folder("sessions",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ + "/tmp");
    std::ofstream(keys()) << kOwnerKey;
    RunnerTest::SetUp();
  }
  void TearDown() override {
    if (pid_ > 0) stop(SIGKILL);
    if (!root_.empty() && guard::mountsUnder(root_).empty()) fs::remove_all(root_);
  }
  std::string keys() const { return root_ + "/authorized_keys"; }
  std::string terms(const std::string& id) const {
    return root_ + "/state/sessions/" + id + ".json";
  }

  void start() {
    tarnwick::testing::EnvChanges e = iso_.child_env();
    e["XDG_CONFIG_HOME"] = root_ + "/cfg";
    e["TMPDIR"] = root_ + "/tmp";
    e["TARNWICK_STATE_DIR"] = root_ + "/state";
    e["TARNWICK_SENTRY_DSN"] = "off";
    e["TARNWICK_SSH_ADDRESS"] = "127.0.0.1:2222";
    e["TARNWICK_SSH_AUTHORIZED_KEYS"] = keys();
    tarnwick::testing::SpawnArgs spawn({kAgent, "connect", "--identity", device_.file()}, e);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ + "/agent.err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(device_.standin().wait_joined(device_.id(), 20s)) << log();
  }
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string log() const { return base::read_file(root_ + "/agent.err").value_or(""); }
  bool logged(const std::string& line) const {
    for (int i = 0; i < 3000; ++i) {
      if (log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool unitActive(const std::string& id) {
    return tarnwick::testing::run_program(
               {"systemctl", "is-active", guard::unitName("session-" + id)})
               .out == "active\n";
  }
  void order(const std::string& id, const json& o) {
    ASSERT_TRUE(device_.standin().push(
        device_.id(), "access",
        json{{"session_id", id}, {"envelope", json::parse(Sign(o))}}.dump()));
  }

  tarnwick::testing::IsolationEnv iso_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(BoxedSessions, ANextStartClearsAwayWhatAKilledAgentsSessionsHeld) {
  start();
  ASSERT_TRUE(logged("interactive access on this machine: [terminal notebook ssh]")) << log();

  const std::string shell = "77777777-0000-4000-8000-000000000001";
  json terminal = Order(shell);
  terminal["limits"]["disk_mb"] = 16;
  order(shell, terminal);
  ASSERT_TRUE(relay().wait_open(shell, 20s)) << log();
  EXPECT_EQ(NextText(shell), json({{"ready", true}}));
  std::string seen;
  ASSERT_TRUE(relay().read_until(shell, "$ ", 30s, &seen)) << seen << "\n" << log();
  EXPECT_TRUE(unitActive(shell));

  const std::string ssh = "77777777-0000-4000-8000-000000000002";
  json o = Order(ssh, "ssh");
  o["ssh"] = {{"public_key", kKey}};
  order(ssh, o);
  for (int i = 0; i < 400 && relay().reports(ssh).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(relay().reports(ssh).size(), 1u) << log();
  EXPECT_NE(base::read_file(keys())->find("tarnwick-session-" + ssh), std::string::npos);
  EXPECT_TRUE(fs::exists(terms(ssh)));

  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(fs::is_empty(root_ + "/tmp")) << "the terminal's folder outlives the agent";
  EXPECT_EQ(guard::mountsUnder(root_).size(), 1u) << "and its scratch disk";
  EXPECT_FALSE(fs::is_empty(root_ + "/cfg/tarnwick/sessions"));

  start();
  for (const auto& id : {shell, ssh}) {
    EXPECT_TRUE(logged(" session " + id +
                       " was cut short when this agent last stopped: what it held is cleared "
                       "away\n"))
        << log();
  }
  EXPECT_FALSE(unitActive(shell));
  EXPECT_TRUE(guard::mountsUnder(root_).empty());
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  EXPECT_TRUE(fs::is_empty(root_ + "/cfg/tarnwick/sessions"));
  EXPECT_EQ(*base::read_file(keys()), kOwnerKey) << "the customer's key is gone, the owner's kept";
  EXPECT_FALSE(fs::exists(terms(ssh)));
  // Connected again (its handlers are in place by then) before it is asked to stop.
  bool again = false;
  for (int i = 0; i < 3000 && !again; ++i) {
    const std::string l = log();
    const auto first = l.find(" connected; ");
    again = first != std::string::npos && l.find(" connected; ", first + 1) != std::string::npos;
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again) << log();
  EXPECT_EQ(stop(SIGTERM), 0) << log();
}

}  // namespace
}  // namespace tarnwick::agentcmd
