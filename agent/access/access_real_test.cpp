// Sessions in the real box: a terminal in the sandbox tier over the relay,
// and SSH sessions through the real OpenSSH server on 127.0.0.1 with the
// tenant account, sudo and the agent's tenant verbs, logged in to with the
// real ssh client and the customer's key.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/access/access_fixture.hpp"
#include "agent/guard/box.hpp"
#include "base/files.hpp"
#include "testing/isolation/isolation.hpp"

namespace tarnwick::access {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TARNWICK_BIN_DIR) + "/tarnwick-agent";

class Boxed : public testing::RunnerTest {
 protected:
  void SetUp() override {
    iso_ = tarnwick::testing::IsolationEnv::load();
    ASSERT_TRUE(iso_.ok()) << iso_.error();
    for (const auto& [key, value] : iso_.child_env()) ::setenv(key.c_str(), value->c_str(), 1);
    tmp_ = iso_.root() + "/access-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ + "/tmp");
    ::setenv("TMPDIR", (tmp_ + "/tmp").c_str(), 1);
    ::setenv("TARNWICK_STATE_DIR", (tmp_ + "/state").c_str(), 1);
    RunnerTest::SetUp();
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp")) << "the session's folders are removed";
    fs::remove_all(tmp_);
  }
  bool UnitActive(const std::string& unit) {
    return tarnwick::testing::run_program({"systemctl", "is-active", unit}).out == "active\n";
  }

  tarnwick::testing::IsolationEnv iso_;
  std::string tmp_;
};

TEST_F(Boxed, ATerminalRunsItsShellInTheSandbox) {
  const std::string id = "33333333-0000-4000-8000-000000000001";
  ASSERT_NE(runner_.Kinds(), std::vector<std::string>{}) << "the box gives terminals";
  EXPECT_EQ(runner_.Kinds().front(), "terminal");
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(relay().wait_open(id, 20s));
  EXPECT_EQ(NextText(id), json({{"ready", true}}));
  // systemd-run takes the terminal over (dropping what was typed before)
  // and then the shell prompts.
  ASSERT_TRUE(relay().read_until(id, "$ ", 30s));
  ASSERT_TRUE(relay().send(id, "echo uid=$(id -u):$TARNWICK_SESSION:$((1 + 1))\n", true));
  std::string seen;
  ASSERT_TRUE(relay().read_until(id, ":" + id + ":2", 30s, &seen)) << seen;
  const auto at = seen.rfind("uid=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::atoi(seen.c_str() + at + 4), 61184) << "a dynamic user: " << seen;
  const std::string unit = guard::unitName("session-" + id);
  EXPECT_TRUE(UnitActive(unit));
  ASSERT_TRUE(relay().send(id, "exit 5\n", true));
  EXPECT_EQ(NextExit(id), json({{"exit", 5}}));
  running.get();
  EXPECT_FALSE(UnitActive(unit));

  // The service's word stops the box.
  const std::string ended = "33333333-0000-4000-8000-000000000002";
  auto again = Start(ended, Sign(Order(ended)));
  EndOnExit second{runner_, ended};
  ASSERT_TRUE(relay().wait_open(ended, 20s));
  EXPECT_EQ(NextText(ended), json({{"ready", true}}));
  for (int i = 0; i < 300 && !UnitActive(guard::unitName("session-" + ended)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  runner_.End(ended);
  again.get();
  EXPECT_FALSE(UnitActive(guard::unitName("session-" + ended)));
  EXPECT_TRUE(LastLog().ends_with(": the session's time is up or it was ended")) << LastLog();
}

// The tenant account, sudo's rule and sshd, for the length of one test.
class SSHSessions : public Boxed {
 protected:
  void SetUp() override {
    Boxed::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(tmp_ + "/sshd");
    // What tenant-box finds as root: the box's shims, and the session
    // folders where the box shares them.
    const std::string envfile = tmp_ + "/tenant.env";
    std::ofstream(envfile) << "TMPDIR=" << tmp_ << "/tmp\nTARNWICK_STATE_DIR=" << tmp_
                           << "/state\n";
    const std::string path = iso_.get("TARNWICK_ISO_SHIMS") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    auto up = tarnwick::testing::run_program({iso_.tool("tenant.sh"), "up", kAgent, path, envfile});
    ASSERT_EQ(up.status, 0) << up.err;
    tenant_up_ = true;
    keys_ = up.out.substr(0, up.out.find('\n'));
    const std::string conf = tmp_ + "/sshd/extra.conf";
    std::ofstream(conf) << "UsePAM no\nStrictModes yes\nPermitRootLogin no\n"
                           "AllowUsers tarnwick-tenant\nLogLevel VERBOSE\n";
    auto sshd =
        tarnwick::testing::run_program({iso_.tool("sshd.sh"), "start", tmp_ + "/sshd", conf});
    ASSERT_EQ(sshd.status, 0) << sshd.err;
    sshd_up_ = true;
    port_ = std::atoi(sshd.out.c_str());
    auto keygen =
        tarnwick::testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                        "customer@laptop", "-f", tmp_ + "/customer"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    public_key_ = *base::read_file(tmp_ + "/customer.pub");
    while (public_key_.ends_with('\n')) public_key_.pop_back();
    runner_.SSH = {"127.0.0.1:" + std::to_string(port_), keys_, kAgent};
  }
  void TearDown() override {
    if (sshd_up_)
      (void)tarnwick::testing::run_program({iso_.tool("sshd.sh"), "stop", tmp_ + "/sshd"});
    if (tenant_up_) {
      auto down = tarnwick::testing::run_program({iso_.tool("tenant.sh"), "down"});
      EXPECT_EQ(down.status, 0) << down.err;
    }
    Boxed::TearDown();
  }

  // One login with the customer's key; the shell reads `input`.
  tarnwick::testing::Ran Login(const std::string& input) {
    return tarnwick::testing::run_program(
        {"sh", "-c",
         "printf '%s' \"$0\" | ssh -F /dev/null -i \"$1\" -p \"$2\" -o BatchMode=yes -o "
         "IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
         "-o LogLevel=ERROR tarnwick-tenant@127.0.0.1",
         input, tmp_ + "/customer", std::to_string(port_)});
  }
  json Order(const std::string& id, std::int64_t seconds = 600) {
    json o = RunnerTest::Order(id, "ssh", seconds);
    o["ssh"] = {{"public_key", public_key_}};
    return o;
  }
  std::vector<json> Reports(const std::string& id) {
    std::vector<json> out;
    for (const auto& r : relay().reports(id)) {
      EXPECT_TRUE(r.authorized);
      out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }
  bool WaitReported(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      if (!relay().reports(id).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool tenant_up_ = false, sshd_up_ = false;
  int port_ = 0;
  std::string keys_, public_key_;
};

TEST_F(SSHSessions, TheCustomersKeyLogsInToTheBoxUntilTheSessionEndsOrItsTimeIsUp) {
  ASSERT_TRUE(runner_.SSH.Ready()) << runner_.SSH.Ready().error().message();
  EXPECT_EQ(runner_.Kinds(), (std::vector<std::string>{"terminal", "ssh"}));
  const std::string id = "44444444-0000-4000-8000-000000000001";
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  ASSERT_TRUE(WaitReported(id)) << LastLog();
  EXPECT_EQ(Reports(id),
            (std::vector<json>{
                {{"ssh", {{"host", "127.0.0.1"}, {"port", port_}, {"user", "tarnwick-tenant"}}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(keys_.c_str(), &st), 0);
  const passwd* tenant = ::getpwnam("tarnwick-tenant");
  ASSERT_NE(tenant, nullptr);
  EXPECT_EQ(st.st_uid, tenant->pw_uid) << "sshd reads the keys as the tenant";
  EXPECT_TRUE(fs::exists(termsFile(id)));

  auto in = Login("echo uid=$(id -u) session=$TARNWICK_SESSION; exit 7\n");
  EXPECT_EQ(in.status, 7) << in.out << in.err << *base::read_file(tmp_ + "/sshd/sshd.log");
  const auto at = in.out.find("uid=");
  ASSERT_NE(at, std::string::npos) << in.out << in.err;
  EXPECT_GE(std::atoi(in.out.c_str() + at + 4), 61184) << "boxed as a dynamic user: " << in.out;
  EXPECT_NE(in.out.find("session=" + id), std::string::npos) << in.out;

  runner_.End(id);
  running.get();
  EXPECT_FALSE(fs::exists(termsFile(id)));
  EXPECT_EQ(base::read_file(keys_)->find("tarnwick-session-" + id), std::string::npos);
  auto out = Login("echo in\n");
  EXPECT_EQ(out.status, 255) << "the key is removed: " << out.out << out.err;
  EXPECT_EQ(out.out.find("in"), std::string::npos);

  // A session whose end time passes: its logins stop with it. (One test: the
  // tenant account is the machine's only one.)
  const std::string brief = "44444444-0000-4000-8000-000000000002";
  // Long enough for one login on a loaded machine.
  auto short_running = Start(brief, Sign(Order(brief, 12)));
  ASSERT_TRUE(WaitReported(brief));
  auto in_time = Login("echo in=$((1 + 1))\n");
  EXPECT_NE(in_time.out.find("in=2"), std::string::npos) << in_time.out << in_time.err;
  short_running.get();
  EXPECT_EQ(base::read_file(keys_)->find(brief), std::string::npos) << "removed at the end time";
  auto late = Login("echo in=$((1 + 1))\n");
  EXPECT_NE(late.status, 0);
  EXPECT_EQ(late.out.find("in=2"), std::string::npos) << late.out;
}

}  // namespace
}  // namespace tarnwick::access
