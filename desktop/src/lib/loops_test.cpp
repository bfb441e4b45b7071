#include "desktop/src/lib/loops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {
namespace {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// What the loop did, in order, from whichever threads it ran on.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Runs a loop on a runtime of its own until it ends.
void run(base::async::Task<void> task, base::async::Runtime& rt) {
  std::promise<void> done;
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A pass that really suspends: a loop that did not wait for it would log its
// sleep before the pass's end.
template <class F>
base::async::Task<void> slow_pass(Trace& trace, base::async::Runtime& rt, std::string name,
                                  F body) {
  trace.add(name + " begins");
  co_await base::async::blocking(rt.pool(), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    body();
  });
  trace.add(name + " ends");
}

base::async::Task<bool> recorded_sleep(Trace& trace, Duration d, std::function<bool()> after) {
  trace.add(fmt::format("sleep {}s", std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  co_return after();
}

TEST(Loops, TheStatusLoopRefreshesThenSleepsAndOnlySleepsWhileLeaving) {
  base::async::Runtime rt(2, 1);
  shell::States states;
  auto leaving = std::make_shared<Leaving>();
  auto agent = std::make_shared<agent::Agent>();
  auto line = std::make_shared<shell::KeptLine>("Starting\u2026");
  states.manage(leaving);
  states.manage(agent);
  states.manage(std::make_shared<StatusLine>(StatusLine{line}));
  states.manage(
      std::make_shared<pairing::SettingsFile>(pairing::SettingsFile{"/cfg/settings.json"}));

  Trace trace;
  int passes = 0;
  int sleeps = 0;
  Refresh refresh = [&](agent::Agent& a, shell::TrayLine& status, const std::string& path) {
    const int n = ++passes;
    const bool same = &a == agent.get() && &status == line.get() && path == "/cfg/settings.json";
    return slow_pass(trace, rt, fmt::format("pass {}", n), [&status, n, same] {
      status.set_text(same ? fmt::format("pass {}", n) : "wrong states");
    });
  };
  // Leaving is set after the second sleep and cleared after the fourth; the
  // fifth sleep ends the loop.
  Sleep sleep = [&](Duration d) {
    return recorded_sleep(trace, d, [&] {
      ++sleeps;
      trace.add("line: " + line->text());
      if (sleeps == 2) leaving->set = true;
      if (sleeps == 4) leaving->set = false;
      return sleeps < 5;
    });
  };
  run(status_refresh_loop(states, refresh, sleep), rt);

  const std::vector<std::string> expected{
      "pass 1 begins", "pass 1 ends",  "sleep 5s", "line: pass 1", "pass 2 begins", "pass 2 ends",
      "sleep 5s",      "line: pass 2", "sleep 5s", "line: pass 2", "sleep 5s",      "line: pass 2",
      "pass 3 begins", "pass 3 ends",  "sleep 5s", "line: pass 3"};
  EXPECT_EQ(trace.events, expected);
}

TEST(Loops, TheUpdateLoopWaitsHalfAMinuteThenChecksDaily) {
  base::async::Runtime rt(2, 1);
  Trace trace;
  int checks = 0;
  int sleeps = 0;
  UpdateCheck check = [&] {
    return slow_pass(trace, rt, fmt::format("check {}", ++checks), [] {});
  };
  Sleep sleep = [&](Duration d) { return recorded_sleep(trace, d, [&] { return ++sleeps < 3; }); };
  run(update_check_loop(check, sleep), rt);

  const std::vector<std::string> expected{"sleep 30s",    "check 1 begins", "check 1 ends",
                                          "sleep 86400s", "check 2 begins", "check 2 ends",
                                          "sleep 86400s"};
  EXPECT_EQ(trace.events, expected);
}

}  // namespace
}  // namespace tarnwick::desktop::lib
