#include "desktop/src/agent/agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::agent {
namespace {

using tarnwick::testing::living_in_group;
using tarnwick::testing::TempDir;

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

}  // namespace
}  // namespace tarnwick::desktop::agent
