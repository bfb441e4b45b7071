#include "agent/quiet/quiet.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/tools/process.hpp"

namespace tarnwick::quiet {
namespace {

using namespace std::chrono_literals;

Exit must_run(const Command& command) {
  auto ran = quiet::Run(base::Context::background(), command);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().message());
  return ran ? *ran : Exit{};
}

Command sh(std::string script) { return Command{{"/bin/sh", "-c", std::move(script)}}; }

// Dead or a zombie nobody reaped yet (the container's first process may not).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Run, CapturesOutputStatusEnvironmentAndFolder) {
  testing::TempDir dir;
  Command command = sh("echo out; echo err >&2; echo \"$GREETING\"; pwd; exit 3");
  command.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  command.dir = dir.path();
  Exit exit = must_run(command);
  EXPECT_EQ(exit.code, 3);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.out, "out\nhello\n" + dir.path() + "\n");
  EXPECT_EQ(exit.err, "err\n");
  EXPECT_TRUE(no_children_left());
}

TEST(Run, DeadlineKillsTheWholeGroup) {
  testing::TempDir dir;
  const std::string pids = dir / "pids";
  auto ctx = base::Context::background().with_timeout(200ms);
  auto ran = quiet::Run(ctx, sh("sleep 60 & echo $! > " + pids + "; sleep 60"));
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(base::is(ran.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(ran.error().message(), "/bin/sh: context deadline exceeded");
  const pid_t grandchild = read_pid(pids);
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
  EXPECT_TRUE(no_children_left());
}

TEST(Run, CancelledContextKillsAtOnceOrNeverStarts) {
  auto ctx = base::Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto ran = quiet::Run(ctx, sh("sleep 60"));
  canceller.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(base::is(ran.error(), base::ErrCanceled()));

  auto again = quiet::Run(ctx, sh("echo never"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::is(again.error(), base::ErrCanceled()));
  EXPECT_TRUE(no_children_left());
}

TEST(Run, ExitTakesLeftoverProcessesAlong) {
  // A background process holding the output pipe open must neither hold the
  // caller nor outlive the run.
  testing::TempDir dir;
  const std::string pids = dir / "pids";
  Exit exit = must_run(sh("sleep 60 & echo $! > " + pids + "; echo done"));
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.out, "done\n");
  const pid_t leftover = read_pid(pids);
  for (int i = 0; i < 100 && !gone(leftover); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(leftover));
}

TEST(Output, TurnsEveryBadEndIntoAnError) {
  auto ctx = base::Context::background();
  EXPECT_EQ(Output(ctx, {"/bin/echo", "hi"}).value(), "hi\n");

  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 9"}, "/bin/sh: exit status 9"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "/bin/sh: signal: terminated"},
      {{"tarnwick-no-such-program"},
       "cannot start tarnwick-no-such-program: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = Output(ctx, c.argv);
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tarnwick::quiet
