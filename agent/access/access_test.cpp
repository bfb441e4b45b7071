// The session runner against the stand-in: orders checked and refused, the
// live sessions, and terminal sessions in the open over the real relay, with
// the stand-in playing the customer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "agent/access/test/fixture.hpp"
#include "agent/guard/box.hpp"
#include "agent/link/test/lingering_peer.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "testing/tools/damaged_notes.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::access {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace std::chrono_literals;

class OpenSessions : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    ASSERT_TRUE(runner_.AllowOpenSessions());
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the session's folders are removed";
  }

  // Starts a terminal session and waits for its shell to be ready.
  std::future<void> Open(const std::string& id, std::int64_t seconds = 600) {
    auto running = Start(id, Sign(Order(id, "terminal", seconds)));
    EXPECT_TRUE(relay().wait_open(id, 20s));
    EXPECT_EQ(NextText(id), json({{"ready", true}}));
    return running;
  }
  void Type(const std::string& id, const std::string& keys) {
    ASSERT_TRUE(relay().send(id, keys, true));
  }
  // The pid the shell says it has.
  int ShellPid(const std::string& id) {
    // Markers the shell computes: the terminal echoes what is typed.
    Type(id, "echo pid=$$:$((1 + 1))\n");
    std::string seen;
    EXPECT_TRUE(relay().read_until(id, ":2\r\n", 20s, &seen)) << seen;
    const auto at = seen.rfind("pid=");
    return at == std::string::npos ? -1 : std::atoi(seen.c_str() + at + 4);
  }

  tarnwick::testing::TempDir tmp_;
};

TEST_F(OpenSessions, ATerminalTypesResizesAndEndsWithItsShell) {
  const std::string id = "11111111-0000-4000-8000-000000000001";
  auto running = Open(id);
  EXPECT_EQ(relay().device(id), device_.id()) << "the relay is opened with the device token";
  EXPECT_TRUE(runner_.Live(id));

  Type(id, "echo sum=$((40 + 2))\n");
  EXPECT_TRUE(relay().read_until(id, "sum=42", 20s));
  // The relay's clock: it wrote the typed line before it read what came of it.
  const auto typed = std::chrono::steady_clock::now();
  Type(id, "echo at=$((1 + 2))\n");
  std::string echoed;
  std::optional<tarnwick::testing::standin::Relay::Message> answer;
  while (echoed.find("at=3") == std::string::npos && (answer = relay().next(id, 20s))) {
    if (answer->binary) echoed += answer->data;
  }
  ASSERT_TRUE(answer) << echoed;
  const auto written = relay().written(id);
  EXPECT_LE(typed, written);
  EXPECT_LE(written, answer->at);
  EXPECT_LE(answer->at, std::chrono::steady_clock::now());
  // Text that is not JSON is ignored and the session goes on.
  ASSERT_TRUE(relay().send(id, "not json", false));
  ASSERT_TRUE(relay().send(id, R"({"resize": [100, 40]})", false));
  Type(id, "stty size; echo home=$HOME; pwd\n");
  std::string seen;
  EXPECT_TRUE(relay().read_until(id, "40 100", 20s, &seen)) << seen;
  // Every byte the shell writes arrives unchanged and in order.
  Type(id, "head -c 100000 /dev/zero | tr '\\0' x; echo =$((1 + 1))end\n");
  std::string out;
  ASSERT_TRUE(relay().read_until(id, "=2end\r\n", 20s, &out));
  EXPECT_NE(out.find(std::string(100000, 'x')), std::string::npos);

  // The shell holds its terminal and nothing else; the agent keeps only the
  // controlling side, so the follower's end is the shell's alone.
  Type(id, "ls /proc/self/fd | tr '\\n' ' '; tty; echo :$((1 + 1))\n");
  std::string fds;
  ASSERT_TRUE(relay().read_until(id, ":2\r\n", 20s, &fds));
  EXPECT_NE(fds.find("\r\n0 1 2 3 /dev/pts/"), std::string::npos) << fds;
  const auto at = fds.find("/dev/pts/");
  ASSERT_NE(at, std::string::npos);
  const std::string follower = fds.substr(at, fds.find('\r', at) - at);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).string(), follower);
  }

  // A shell that writes a lot as it exits: every byte arrives before its
  // exit status.
  Type(id, "head -c 1000000 /dev/zero | tr '\\0' y; exit 3\n");
  std::string last;
  json exit;
  while (auto m = relay().next(id, 30s)) {
    if (!m->binary) {
      exit = json::parse(m->data, nullptr, false);
      break;
    }
    last += m->data;
  }
  EXPECT_EQ(exit, json({{"exit", 3}}));
  EXPECT_EQ(std::count(last.begin(), last.end(), 'y'), 1000000 + 1) << "and the typed line's";
  running.get();
  bool clean = false;
  EXPECT_TRUE(relay().wait_closed(id, 20s, &clean));
  EXPECT_TRUE(clean) << "the relay is closed with a closing handshake";
  EXPECT_FALSE(runner_.Live(id));
  EXPECT_TRUE(LastLog().starts_with("session " + id + " ended after ")) << LastLog();
  EXPECT_EQ(LastLog().find(": "), std::string::npos) << "a shell that exits is no error";
  for (const auto& line : Log()) EXPECT_EQ(line.find(device_.token()), std::string::npos);
}

// Input the terminal cannot take at once is written as the shell reads it:
// every byte arrives, in order, and the session stays responsive meanwhile.
TEST_F(OpenSessions, InputLargerThanTheTerminalTakesArrivesWhole) {
  const std::string id = "11111111-0000-4000-8000-00000000000c";
  auto running = Open(id);
  Type(id, "stty raw -echo && echo RE''ADY && head -c 2000000 | tr -d 0-8 | wc -c\n");
  ASSERT_TRUE(relay().read_until(id, "READY", 20s));
  std::string pasted;
  for (int i = 0; i < 100000; ++i) pasted += "0123456789";
  for (int i = 0; i < 2; ++i) Type(id, pasted);
  EXPECT_TRUE(relay().read_until(id, "200000\n", 30s)) << "every tenth byte is a 9";
  Type(id, "exit 0\n");
  EXPECT_EQ(NextExit(id), json({{"exit", 0}}));
  running.get();
}

// The three ways a session ends from outside: the service's word, the end
// time and the customer leaving. Each kills the shell and closes the relay.
TEST_F(OpenSessions, EndedFromOutsideItKillsTheShell) {
  struct Case {
    const char* name;
    std::string id;
    std::int64_t seconds;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the service", "11111111-0000-4000-8000-000000000002", 600,
       "the session's time is up or it was ended"},
      {"the end time", "11111111-0000-4000-8000-000000000003", 4,
       "the session's time is up or it was ended"},
      {"the customer", "11111111-0000-4000-8000-000000000004", 600, "the relay closed the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = Open(c.id, c.seconds);
    const int pid = ShellPid(c.id);
    ASSERT_GT(pid, 0);
    if (c.seconds == 600 && c.why != "the relay closed the session") runner_.End(c.id);
    if (c.why == "the relay closed the session") relay().leave(c.id);
    running.get();
    EXPECT_TRUE(relay().wait_closed(c.id, 20s));
    EXPECT_NE(::kill(pid, 0), 0) << "the shell is gone";
    EXPECT_FALSE(runner_.Live(c.id));
    EXPECT_TRUE(LastLog().ends_with(": " + c.why)) << LastLog();
  }
}

// A relay that ends the session with its closing handshake and then keeps
// its TCP connection open: the handshake ends the session all the same,
// long before its end time, and the agent ends TCP itself.
TEST_F(OpenSessions, ARelaysCloseEndsTheSessionThoughItKeepsTCPOpen) {
  link::testing::LingeringPeer peer(link::testing::LingeringPeer::Ends::Itself, true);
  runner_.Server = peer.server();
  const std::string id = "11111111-0000-4000-8000-0000000000e1";
  auto running = Start(id, Sign(Order(id)));
  EndOnExit ender{runner_, id};
  const auto seen = peer.wait_tcp_end(30s);
  EXPECT_TRUE(seen.opened) << LastLog();
  EXPECT_TRUE(seen.closed) << "the relay's close is answered";
  EXPECT_TRUE(seen.tcp_ended);
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the session ran on";
  EXPECT_FALSE(runner_.Live(id));
  EXPECT_TRUE(LastLog().ends_with(": the relay closed the session")) << LastLog();
}

// What the customer left running ends with the session: a background job
// (a process group of its own), and a process that left the session too.
TEST_F(OpenSessions, WhatTheShellLeftRunningEndsWithTheSession) {
  struct Case {
    std::string id;
    std::string command;  // PID stands for the shell's $$
  };
  const std::vector<Case> cases = {
      {"11111111-0000-4000-8000-00000000000b", "sleep 1000.PID &"},
      {"11111111-0000-4000-8000-00000000001b", "setsid sleep 1000.PID &"},
      {"11111111-0000-4000-8000-00000000002b", "setsid -f sh -c 'sleep 1000.PID & exit'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto running = Open(c.id);
    const int shell = ShellPid(c.id);
    ASSERT_GT(shell, 0);
    std::string command = c.command;
    command.replace(command.find("PID"), 3, std::to_string(shell));
    const std::string marker = "sleep 1000." + std::to_string(shell);
    Type(c.id, command + "\n");
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      std::this_thread::sleep_for(10ms);
      started = tarnwick::testing::run_program({"pgrep", "-f", marker}).status == 0;
    }
    ASSERT_TRUE(started) << command;
    Type(c.id, "exit 0\n");
    EXPECT_EQ(NextExit(c.id), json({{"exit", 0}}));
    running.get();
    // Killed by the session's end; reaped by whoever inherited it (a zombie
    // has no command line left to match).
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = tarnwick::testing::run_program({"pgrep", "-f", marker}).status == 1;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "what the shell left running outlived its session";
  }
}

// Ended from outside, the shell gets its grace to end before the kill.
TEST_F(OpenSessions, TheShellGetsItsGraceBeforeTheKill) {
  tarnwick::testing::TempDir dir;
  const std::string mark = dir.path() + "/graced";
  const std::string id = "11111111-0000-4000-8000-00000000000c";
  auto running = Open(id);
  // A shell slow to end: it takes neither signal and finishes its line first.
  Type(id, "trap '' HUP TERM; echo trap$((1 + 1)); sleep 1; echo graced >> " + mark + "; exit\n");
  std::string seen;
  ASSERT_TRUE(relay().read_until(id, "trap2\r\n", 20s, &seen)) << seen;
  runner_.End(id);
  running.get();
  EXPECT_NE(base::read_file(mark).value_or("").find("graced\n"), std::string::npos)
      << "the shell was killed without its grace";
}

TEST_F(OpenSessions, ARepeatedOrderLeavesTheLiveSessionAlone) {
  const std::string id = "11111111-0000-4000-8000-000000000005";
  const std::string envelope = Sign(Order(id));
  auto running = Start(id, envelope);
  ASSERT_TRUE(relay().wait_open(id, 20s));
  EXPECT_EQ(NextText(id), json({{"ready", true}}));
  const auto lines = Log().size();
  runner_.Run(base::Context::background(), id, envelope);
  EXPECT_EQ(Log().size(), lines) << "a repeated order starts nothing and logs nothing";
  EXPECT_TRUE(runner_.Live(id)) << "the live session keeps its entry";
  runner_.End("22222222-0000-4000-8000-000000000000");  // unknown: nothing
  EXPECT_TRUE(runner_.Live(id));
  runner_.End(id);
  running.get();
  EXPECT_FALSE(runner_.Live(id));
}

TEST_F(OpenSessions, OrdersThatAreRefused) {
  const std::string id = "11111111-0000-4000-8000-000000000006";
  const std::string refused = "an order for a session was refused: ";
  struct Case {
    const char* name;
    std::function<std::string()> envelope;
    std::string event_id;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"for another session", [&] { return Sign(Order(id)); },
       "11111111-0000-4000-8000-000000000007", refused + "it is for something else"},
      {"not an access order",
       [&] {
         auto o = Order(id);
         o["order"] = "volume_delete";
         o["volume_id"] = id;
         return Sign(o);
       },
       id, refused + "it is for something else"},
      {"for another device",
       [&] {
         auto o = Order(id);
         o["device_id"] = "99999999-0000-4000-8000-000000000000";
         return Sign(o);
       },
       id, refused + "manifest is for another device"},
      {"expired",
       [&] {
         auto o = Order(id);
         o["expires_at"] = testing::UnixNow() - 5;
         return Sign(o);
       },
       id, refused + "manifest has expired"},
      {"not signed by the service",
       [&] {
         auto env = json::parse(Sign(Order(id)));
         env["payload"] = base::base64(Order(id, "ssh").dump());
         return env.dump();
       },
       id, refused + "manifest is not signed by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.Run(base::Context::background(), c.event_id, c.envelope());
    EXPECT_EQ(LastLog(), c.log);
    EXPECT_FALSE(runner_.Live(id));
    EXPECT_FALSE(runner_.Live(c.event_id));
  }
  runner_.Key = [] { return std::string("abcd"); };
  runner_.Run(base::Context::background(), id, Sign(Order(id)));
  EXPECT_EQ(LastLog(),
            "a session was ordered, but this agent does not hold the server's signing key; "
            "enroll again");
}

TEST_F(OpenSessions, TheRelaysRefusalIsOnlyLogged) {
  const std::string id = "11111111-0000-4000-8000-000000000008";
  relay().answer(id, json{{"ok", false}, {"error", std::string(300, 'r')}}.dump());
  runner_.Run(base::Context::background(), id, Sign(Order(id)));
  EXPECT_TRUE(LastLog().ends_with(": the relay refused the session: " + std::string(120, 'r')))
      << LastLog();
  const std::string other = "11111111-0000-4000-8000-000000000009";
  relay().answer(other, R"({"ok": false})");
  runner_.Run(base::Context::background(), other, Sign(Order(other)));
  EXPECT_TRUE(LastLog().ends_with(": the relay did not accept the session")) << LastLog();
  EXPECT_FALSE(relay().next(other, 200ms).has_value()) << "nothing reaches the customer";
}

// Answers of the wrong shape refuse that one session and nothing more: the
// runner logs it and returns, and the next session is served.
TEST_F(OpenSessions, RelayAnswersOfAnotherShapeRefuseOnlyThatSession) {
  const std::string huge(1 << 20, 'r');
  struct Case {
    const char* name;
    std::string answer;
    std::string log;
  };
  const std::string refused = ": the relay did not accept the session";
  const Case cases[] = {
      {"ok null", R"({"ok":null})", refused},
      {"ok a number", R"({"ok":1})", refused},
      {"ok a text", R"({"ok":"true"})", refused},
      {"ok a list", R"({"ok":[true]})", refused},
      {"ok missing", R"({})", refused},
      {"an error of another type beside ok", R"({"ok":true,"error":5})", refused},
      {"an error of another type", R"({"ok":false,"error":{"m":"x"}})", refused},
      {"an error of null", R"({"ok":false,"error":null})", refused},
      {"a huge error", json{{"ok", false}, {"error", huge}}.dump(),
       ": the relay refused the session: " + std::string(120, 'r')},
      {"a huge number", R"({"ok":false,"n":1e999999})", refused},
      {"null", "null", refused},
      {"a list", "[true]", refused},
      {"not JSON", "{\"ok\":true", refused},
  };
  int n = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("11111111-0000-4000-8000-0000000000{:02x}", n++);
    relay().answer(id, c.answer);
    runner_.Run(base::Context::background(), id, Sign(Order(id)));
    EXPECT_TRUE(LastLog().ends_with(c.log)) << LastLog();
    EXPECT_FALSE(runner_.Live(id));
  }
  const std::string id = "11111111-0000-4000-8000-0000000000ff";
  auto running = Open(id);
  runner_.End(id);
  running.get();
}

using testing::RunnerTest;

// A lookup of the relay's host that never gets an answer is cut by the
// session's end and by the dial's limit. It asks a name server on loopback
// that takes the question and never answers, named in a resolv.conf that only
// the session's thread (and the threads it starts) see.
TEST_F(RunnerTest, ARelayLookupThatHangsIsCutByTheSessionsEndAndItsLimit) {
  base::Fd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(dns);
  const std::string address =
      fmt::format("127.53.{}.{}", (getpid() >> 8) % 250 + 1, getpid() % 250 + 1);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
  ASSERT_EQ(::bind(dns.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
      << std::strerror(errno);
  tarnwick::testing::TempDir dir;
  const std::string conf = dir.path() + "/resolv.conf";
  ASSERT_TRUE(base::write_file_atomic(
      conf, "nameserver " + address + "\noptions timeout:30 attempts:2\n", 0644));
  runner_.Server = "http://relay-hangs.test:4000";

  struct Case {
    std::string id;
    bool end;  // the service ends the session while the lookup hangs
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"11111111-0000-4000-8000-0000000000d1", true,
       ": the relay could not be reached: context canceled"},
      {"11111111-0000-4000-8000-0000000000d2", false,
       ": the relay could not be reached: looking up relay-hangs.test took longer than 20s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string envelope = Sign(Order(c.id));
    std::atomic<bool> apart{false};
    std::thread session([&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return;
      }
      apart = true;
      runner_.Run(base::Context::background(), c.id, envelope);
    });
    pollfd asked{dns.get(), POLLIN, 0};
    const bool question = ::poll(&asked, 1, 20000) == 1;
    if (question && c.end) runner_.End(c.id);
    session.join();
    ASSERT_TRUE(apart) << "the session's thread needs a mount namespace of its own";
    EXPECT_TRUE(question) << "the lookup asks the name server on loopback";
    EXPECT_TRUE(LastLog().ends_with(c.logged)) << LastLog();
    EXPECT_FALSE(runner_.Live(c.id));
    char drained[512];
    while (::recv(dns.get(), drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
  }
}

// A session note that is not what the agent writes is logged and left; a
// readable note of no session is removed.
TEST_F(RunnerTest, DamagedSessionNotesAreLoggedAndLeftAtStartUp) {
  const tarnwick::testing::DamagedNotes notes(
      "session",
      {
          {"a-session-number", R"({"session":5})"},
          {"a-key-number", R"({"session":"11111111-0000-4000-8000-000000000050","key":1})"},
          {"volumes-of-numbers",
           R"({"session":"11111111-0000-4000-8000-000000000051","volumes":[1]})"},
          {"not-json", "{"},
          {"a-byte-order-mark", "\xEF\xBB\xBF{}"},
      });
  runner_.StateDir = notes.state();
  ASSERT_TRUE(notes.write("none", R"({"session":null})"));
  runner_.Recover();
  EXPECT_FALSE(fs::exists(notes.path("none")));
  notes.expect_left(Log());
}

// An end past what the clock holds is served as a very long session.
TEST_F(OpenSessions, AnEndPastTheClocksReachIsHeldWithinIt) {
  int n = 0x40;
  for (const std::int64_t end :
       {std::int64_t{9300000000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(end);
    const std::string id = fmt::format("11111111-0000-4000-8000-0000000000{:02x}", n++);
    auto order = Order(id);
    order["session_expires_at"] = end;
    auto running = Start(id, Sign(order));
    ASSERT_TRUE(relay().wait_open(id, 20s));
    EXPECT_EQ(NextText(id), json({{"ready", true}}));
    EXPECT_TRUE(runner_.Live(id));
    runner_.End(id);
    running.get();
  }
}

TEST_F(OpenSessions, SSHIsNotGivenInTheOpen) {
  // The refusal is reported; a report that fails gives the session its error.
  struct Case {
    std::string id;
    std::vector<int> statuses;
    std::size_t reports;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"11111111-0000-4000-8000-00000000000a",
       {},
       1,
       "SSH is not given by an agent running sessions in the open"},
      {"11111111-0000-4000-8000-00000000000b", {404}, 1, "the server no longer has the session"},
      {"11111111-0000-4000-8000-00000000000c", {500, 502, 503}, 3, "the server answered 503"},
  };
  for (const auto& c : cases) {
    auto order = Order(c.id, "ssh");
    order["ssh"] = {
        {"public_key",
         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL/K6gmqQYf6SUga3ei1ETqMUu5Tv4YpbCSMAvmAKa5b"}};
    relay().report_statuses(c.id, c.statuses);
    runner_.Run(base::Context::background(), c.id, Sign(order));
    const auto reports = relay().reports(c.id);
    ASSERT_EQ(reports.size(), c.reports) << c.id;
    for (const auto& r : reports) {
      EXPECT_TRUE(r.authorized);
      EXPECT_EQ(json::parse(r.body),
                json({{"error", "SSH is not given by an agent running sessions in the open"}}));
    }
    EXPECT_TRUE(LastLog().ends_with(": " + c.ended)) << LastLog();
  }
}

// What `probe` answers in a child process run as nobody (uid and gid 65534,
// no supplementary groups).
std::string AsNobody(const std::function<std::string()>& probe) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const std::string answer = probe();
    [[maybe_unused]] auto n = ::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not drop to nobody";
  return answer;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The box is a transient system unit, which systemd starts for the superuser
// only (anyone else meets polkit's refusal or its password prompt at every
// job): an agent that is not root offers no box and no boxed session. In the
// open, Jupyter serves anyone but root.
TEST(WhatIsOffered, TheBoxIsTheSuperusersAndJupyterServesNobodyAsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "this test drops from root to another user";
  ASSERT_TRUE(base::look_path("jupyter")) << "Jupyter is not on the path";
  const auto open = [] {
    Runner r;
    r.Server = "http://127.0.0.1:1";
    EXPECT_TRUE(r.AllowOpenSessions());
    return r.Kinds();
  };
  EXPECT_EQ(open(), std::vector<std::string>{"terminal"}) << "as root";

  const std::string answers = AsNobody([&] {
    const auto can = guard::CanIsolate();
    std::string out = can ? "isolates" : can.error().message();
    out += "\n" +
           std::string(!can && base::is(can.error(), guard::ErrCannotIsolate()) ? "wraps" : "-");
    out += "\ntiers=" + Joined(guard::Tiers());
    out += "\nboxed=" + Joined(Runner().Kinds());
    out += "\nopen=" + Joined(open());
    return out;
  });
  EXPECT_EQ(answers,
            "this machine cannot isolate a job: this agent does not run as root, so it cannot "
            "start the box's system units\n"
            "wraps\n"
            "tiers=\n"
            "boxed=\n"
            "open=terminal notebook");
}

}  // namespace
}  // namespace tarnwick::access
