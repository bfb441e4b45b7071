// How the desktop and the bridge host end when the session asks them to: a
// termination request or an interrupt at any moment of start-up or of the
// loops takes the way out of Quit, stops the agent the application started
// and ends cleanly. The binary runs itself again under `xvfb-run -a
// dbus-run-session`, so that the desktop has a display and a session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "desktop/src/agent/test/fake_agent.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::eventually;
using tarnwick::testing::living_in_group;
using tarnwick::testing::Proc;
using tarnwick::testing::TempDir;

const std::string kDesktop = std::string(TARNWICK_BIN_DIR) + "/tarnwick-desktop";
const std::string kBridgeHost = std::string(TARNWICK_BIN_DIR) + "/tarnwick-bridge-host";

bool there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A home whose computer is enrolled, with the fake agent as the agent
// program: the desktop's status loop starts it as its own.
class Ending : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"config", "data", "cache", "run"}) {
      ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0700), 0);
    }
    ASSERT_TRUE(tarnwick::base::make_dirs(agent_folder()));
    ASSERT_TRUE(tarnwick::base::write_file_atomic(agent_folder() + "/agent.json", "{}"));
    const nlohmann::json plan{{"folder", agent_folder()}, {"log", dir_ / "agent-starts"}};
    ASSERT_TRUE(tarnwick::base::write_file_atomic(dir_ / "plan.json", plan.dump()));
  }
  EnvChanges env() const {
    return {{"XDG_CONFIG_HOME", dir_ / "config"},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_CACHE_HOME", dir_ / "cache"},
            {"XDG_RUNTIME_DIR", dir_ / "run"},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"TARNWICK_SERVER", std::nullopt},
            {"TARNWICK_SENTRY_DSN", std::nullopt},
            {"TARNWICK_AGENT", tarnwick::testing::fake_agent_program()},
            {"TARNWICK_FAKE_AGENT_PLAN", dir_ / "plan.json"},
            {"LSAN_OPTIONS", std::string("suppressions=") + TARNWICK_SOURCE_DIR +
                                 "/testing/lsan.supp:print_suppressions=0"}};
  }
  std::string agent_folder() const { return dir_ / "config/tarnwick"; }
  // The process ids of every start of the fake agent so far.
  std::vector<pid_t> agent_starts() const {
    std::vector<pid_t> out;
    for (const auto& line : tarnwick::testing::lines_of(dir_ / "agent-starts")) {
      out.push_back(nlohmann::json::parse(line)["pid"].get<pid_t>());
    }
    return out;
  }
  // Every agent the application started is gone, and so is its control file.
  void expect_no_agent_left() {
    for (const pid_t pid : agent_starts()) {
      EXPECT_EQ(living_in_group(pid), 0) << "the agent " << pid << " outlived the application";
    }
    EXPECT_FALSE(there(agent_folder() + "/control.json"));
  }

  TempDir dir_;
};

// From the moment the program takes the signal: its start-up, the first pass
// of the status loop (which starts the agent), the wait between passes and
// the second pass, 5 s after the first. Each program's moment is a test of
// its own, so that no one test holds a program's whole table of starts of a
// sanitizer-built window on a slow machine.
struct Program {
  const char* name;
  std::vector<std::string> argv;
  int sig;
  std::vector<std::chrono::milliseconds> moments;
};

struct Moment {
  std::string name;
  std::vector<std::string> argv;
  int sig;
  std::chrono::milliseconds at;
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

// An interrupt at a few moments only: it takes the same way.
std::vector<Moment> moments() {
  const std::vector<Program> programs{
      {"DesktopStartingUp", {kDesktop, "--hidden"}, SIGTERM, {0ms, 20ms, 100ms, 300ms}},
      {"DesktopInItsLoops", {kDesktop, "--hidden"}, SIGTERM, {700ms, 1500ms, 5200ms}},
      {"DesktopInterrupted", {kDesktop, "--hidden"}, SIGINT, {20ms, 1500ms}},
      {"BridgeHostStartingUp", {kBridgeHost, "--port", "0"}, SIGTERM, {0ms, 20ms, 100ms, 300ms}},
      {"BridgeHostInItsLoops", {kBridgeHost, "--port", "0"}, SIGTERM, {700ms, 1500ms, 5200ms}},
  };
  std::vector<Moment> out;
  for (const auto& p : programs) {
    for (const auto at : p.moments) {
      out.push_back(
          {std::string(p.name) + "_" + std::to_string(at.count()) + "ms", p.argv, p.sig, at});
    }
  }
  return out;
}

class EndingAt : public Ending, public ::testing::WithParamInterface<Moment> {};

TEST_P(EndingAt, ATerminationAtAnyMomentEndsTheProgramCleanly) {
  constexpr int kRuns = 3;
  const auto& moment = GetParam();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(moment.argv.front() + " signal " + std::to_string(moment.sig) + " at " +
                 std::to_string(moment.at.count()) + " ms, run " + std::to_string(run));
    const auto stopped = tarnwick::testing::stop_after(moment.argv, env(), moment.at, moment.sig);
    EXPECT_TRUE(stopped.caught) << "it never took the signal itself";
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(tarnwick::testing::sanitizer_report(stopped.err), "") << stopped.err;
    expect_no_agent_left();
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EndingAt, ::testing::ValuesIn(moments()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Ending, ATerminationRequestStopsTheAgentTheDesktopStarted) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::size_t before = agent_starts().size();
    Proc app({kDesktop, "--hidden"}, env());
    ASSERT_TRUE(eventually([&] {
      return agent_starts().size() > before && there(agent_folder() + "/control.json");
    })) << "the status loop started no agent";
    const pid_t agent = agent_starts().back();
    EXPECT_EQ(living_in_group(agent), 1);
    ::kill(app.pid(), sig);
    EXPECT_EQ(app.ended(), 0);
    EXPECT_EQ(living_in_group(agent), 0) << "the agent the desktop started is still running";
    EXPECT_FALSE(there(agent_folder() + "/control.json"));
  }
}

}  // namespace
