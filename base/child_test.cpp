#include "base/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

ChildSpec sh(std::string script) { return ChildSpec{{"/bin/sh", "-c", std::move(script)}}; }

ChildSpec captured(std::string script) {
  ChildSpec spec = sh(std::move(script));
  spec.out = spec.err = Stream::pipe;
  return spec;
}

Finished must_run(const ChildSpec& spec, const RunOptions& options = {}) {
  auto ran = run(Context::background(), spec, options);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().message());
  return ran ? *ran : Finished{};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Child, StartsCleanOfThisProcess) {
  // A descriptor without close-on-exec, a blocked signal and the ignored
  // SIGPIPE of the test main: none of them reaches the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (bool own_group : {true, false}) {
    ChildSpec spec = captured(
        // No pipe: while the shell sets one up, its own two ends show.
        "readlink /proc/$$/fd/0; ls -m -w 0 /proc/$$/fd; "
        // Read with builtins only: while the shell forks it blocks every
        // signal for a moment, and a child it forked could see that mask.
        "while read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done "
        "< /proc/$$/status; echo $$; cut -d' ' -f5 /proc/$$/stat");
    spec.own_group = own_group;
    std::istringstream lines(must_run(spec).out);
    std::string stdin_target, fds, blocked, ignored, pid, pgrp;
    for (auto* line : {&stdin_target, &fds, &blocked, &ignored, &pid, &pgrp}) {
      std::getline(lines, *line);
    }
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(fds, "0, 1, 2");
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    // glibc's posix_spawn leaves its own two internal signals (32 and 33)
    // ignored until exec; every ordinary signal is default.
    ASSERT_TRUE(ignored.starts_with("SigIgn:\t"));
    EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
    if (own_group) {
      EXPECT_EQ(pgrp, pid);
    } else {
      EXPECT_EQ(pgrp, std::to_string(::getpgrp()));
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  EXPECT_TRUE(no_children_left());
}

TEST(Run, StreamsGoWhereAskedAndInputOfAnySizeGetsThrough) {
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* script;
    Stream in, err;
    std::string input, out, errors;
  } cases[] = {
      {"read l && echo \"got $l\" || echo eof", Stream::null, Stream::pipe, "", "eof\n", ""},
      {"read l && echo \"got $l\" || echo eof", Stream::pipe, Stream::pipe, "hi\n", "got hi\n", ""},
      {"read l && echo \"got $l\" || echo eof", Stream::pipe, Stream::pipe, "", "eof\n", ""},
      {"echo out; echo err >&2", Stream::null, Stream::pipe, "", "out\n", "err\n"},
      {"echo out; echo err >&2", Stream::null, Stream::null, "", "out\n", ""},
      // More than both pipes hold at once, in and out at the same time.
      {"cat", Stream::pipe, Stream::pipe, big, big, ""},
  };
  for (const auto& c : cases) {
    ChildSpec spec = captured(c.script);
    spec.in = c.in;
    spec.err = c.err;
    Finished done = must_run(spec, RunOptions{c.input});
    EXPECT_EQ(done.ended.code, 0) << c.script;
    EXPECT_EQ(done.out, c.out) << c.script;
    EXPECT_EQ(done.err, c.errors) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(Run, ReaderThatStopsEarlyCannotEndTheCaller) {
  const auto old = ::signal(SIGPIPE, SIG_DFL);
  ChildSpec spec = captured("head -c 1");
  spec.in = Stream::pipe;
  Finished done = must_run(spec, RunOptions{std::string(1 << 20, 'y')});
  ::signal(SIGPIPE, old);
  EXPECT_EQ(done.ended.code, 0);
  EXPECT_EQ(done.out, "y");
}

TEST(Run, EndingContextStopsTheWholeGroup) {
  testing::TempDir dir;
  // Written once the script is ready for the signal.
  const std::string ready =
      "echo $$ > " + dir / "tmp" + "; mv " + dir / "tmp" + " " + dir / "pid" + "; ";
  struct Case {
    std::string script;
    std::chrono::milliseconds grace;
    std::string seen;  // what the script noted before it went
  } cases[] = {
      {ready + "sleep 60 & sleep 60", 0ms, ""},
      // SIGTERM first: the script has its grace to note it.
      {"trap 'echo term > " + dir / "seen" + "; exit 0' TERM; " + ready + "sleep 60 & wait", 60s,
       "term\n"},
      // Deaf to SIGTERM: SIGKILL once the grace is over.
      {"trap '' TERM; " + ready + "sleep 60 & sleep 60", 100ms, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "seen");
    auto ctx = Context::background().with_cancel();
    std::thread canceller([&] {
      testing::eventually([&] { return std::filesystem::exists(dir / "pid"); });
      ctx.cancel();
    });
    RunOptions options;
    options.grace = c.grace;
    auto ran = run(ctx, captured(c.script), options);
    canceller.join();
    ASSERT_FALSE(ran.has_value()) << c.script;
    EXPECT_TRUE(is(ran.error(), ErrCanceled()));
    EXPECT_EQ(ran.error().message(), "/bin/sh: context canceled");
    EXPECT_EQ(read_text(dir / "seen"), c.seen) << c.script;
    const pid_t leader = std::stoi(read_text(dir / "pid"));
    EXPECT_EQ(testing::living_in_group(leader), 0) << c.script;
    std::filesystem::remove(dir / "pid");
  }
  EXPECT_TRUE(no_children_left());
}

TEST(Run, LeftoversGoWithTheLeaderUnlessTheirOutputIsAwaited) {
  // The background writer holds the output open after the shell has gone.
  const char* script = "(sleep 0.5; echo late) & echo early";
  EXPECT_EQ(must_run(captured(script)).out, "early\n");

  RunOptions awaited;
  awaited.take_group_on_exit = false;
  awaited.drain_after_exit = std::nullopt;
  EXPECT_EQ(must_run(captured(script), awaited).out, "early\nlate\n");

  RunOptions capped;
  capped.max_output = 10;
  Finished done = must_run(captured("head -c 100000 /dev/zero; echo done >&2"), capped);
  EXPECT_EQ(done.out, std::string(10, '\0'));
  EXPECT_EQ(done.err, "done\n");
  // Standard error's end, where the reason is, when asked.
  capped.err_keeps_end = true;
  done = must_run(captured("head -c 100000 /dev/zero >&2; echo done >&2; echo out"), capped);
  EXPECT_EQ(done.err, std::string(5, '\0') + "done\n");
  EXPECT_EQ(done.out, "out\n");
  EXPECT_TRUE(no_children_left());
}

TEST(Child, EndsAreReportedAndEveryChildIsReaped) {
  struct Case {
    const char* script;
    int code, signal, status;
  } cases[] = {
      {"exit 7", 7, 0, 7},
      {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = Child::start(sh(c.script));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait_ended(60s));
    // Ended but not reaped: the group's id is still held.
    EXPECT_EQ(::kill(child->pid(), 0), 0);
    Ended ended = child->reap();
    EXPECT_EQ(ended.code, c.code) << c.script;
    EXPECT_EQ(ended.signal, c.signal) << c.script;
    EXPECT_EQ(ended.status(), c.status) << c.script;
    EXPECT_EQ(child->reap().status(), -1);
  }

  // An owner that goes first takes the group along.
  pid_t leader = -1;
  {
    ChildSpec spec = sh("sleep 60 & echo $$; wait");
    spec.out = Stream::pipe;
    auto child = Child::start(spec);
    ASSERT_TRUE(child.has_value());
    char buf[32] = {};
    ASSERT_GT(::read(child->out().get(), buf, sizeof buf - 1), 0);
    leader = std::atoi(buf);
    EXPECT_EQ(leader, child->pid());
    EXPECT_FALSE(child->wait_ended(0ms));
    Child moved = std::move(*child);
  }
  EXPECT_EQ(testing::living_in_group(leader), 0);
  EXPECT_TRUE(no_children_left());
}

TEST(Child, StartFailuresSayWhy) {
  struct Case {
    ChildSpec spec;
    std::string message;
  } cases[] = {
      {ChildSpec{}, "no program to run"},
      {ChildSpec{{"tarnwick-no-such-program"}},
       "cannot start tarnwick-no-such-program: no such file or directory"},
      {ChildSpec{{"/bin/true"}, std::nullopt, "/nonexistent/folder"},
       "cannot start /bin/true: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = Child::start(c.spec);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
    auto ran = run(Context::background(), c.spec);
    ASSERT_FALSE(ran.has_value()) << c.message;
    EXPECT_EQ(ran.error().message(), c.message);
  }
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tarnwick::base
