#include "base/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "base/task_group.hpp"

namespace tarnwick::base::async {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(Async, WaitsEndWithTheirContext) {
  Runtime rt;
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  // A long sleep cut short, then a wait for an ended context, then a full short sleep.
  EXPECT_FALSE(run(rt, sleep_for(ctx, 1h)));
  canceller.join();
  run(rt, wait_done(ctx));
  EXPECT_TRUE(run(rt, sleep_for(Context::background(), 1ms)));

  auto deadline = Context::background().with_timeout(10ms);
  run(rt, wait_done(deadline));
  EXPECT_TRUE(is(*deadline.err(), ErrDeadlineExceeded()));
}

TEST(Async, BlockingWorkRunsOffTheIoThreadsAndPassesItsResult) {
  Runtime rt;
  auto task = [&]() -> Task<std::pair<int, bool>> {
    const auto io_thread = std::this_thread::get_id();
    int value = co_await blocking(
        rt.pool(), [&] { return std::this_thread::get_id() != io_thread ? 42 : -1; });
    bool threw = false;
    try {
      co_await blocking(rt.pool(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return std::pair{value, threw};
  };
  auto [value, threw] = run(rt, task());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(threw);
}

// Waits (without a time bound of its own) until `pool` has `n` threads.
void wait_threads(const Pool& pool, std::size_t n) {
  while (pool.threads() != n) std::this_thread::sleep_for(1ms);
}

Task<void> after_blocking(Runtime& rt, std::atomic<bool>& finished) {
  co_await blocking(rt.pool(), [] { std::this_thread::sleep_for(5ms); });
  co_await sleep_for(Context::background(), 5ms);
  finished = true;
}

// A runtime without threads of its own runs on the thread that asks it to,
// its tasks' blocking work coming back to that thread.
TEST(Async, ARuntimeRunsOnTheCallingThreadUntilDoneOrTheLimit) {
  Runtime rt(0, 1);
  std::atomic<bool> finished = false;
  spawn(rt.executor(), after_blocking(rt, finished), "test");
  EXPECT_TRUE(rt.run_here([&] { return finished.load(); }));
  EXPECT_FALSE(rt.run_here([] { return false; }, std::chrono::steady_clock::now() + 20ms))
      << "nothing left to run: the limit ends it";
  std::atomic<bool> again = false;
  spawn(rt.executor(), after_blocking(rt, again), "test");
  EXPECT_TRUE(rt.run_here([&] { return again.load(); }, std::chrono::steady_clock::now() + 10s));
}

TEST(Pool, ThreadsComeWithWorkUpToTheLimitAndLeaveWhenIdle) {
  Pool pool(2, 20ms);
  EXPECT_EQ(pool.threads(), 0u);  // nothing started before there is work

  std::mutex mu;
  std::condition_variable cv;
  int busy = 0, most = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      std::unique_lock lock(mu);
      most = std::max(most, ++busy);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --busy;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return busy == 2; });
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done == 5; });
  }
  EXPECT_EQ(most, 2);
  wait_threads(pool, 0);  // idle threads leave by themselves

  // And come back for later work.
  std::promise<int> later;
  pool.post([&] { later.set_value(7); });
  EXPECT_EQ(later.get_future().get(), 7);
}

// Work that comes now and then, one piece at a time, keeps one thread: the
// others leave after their linger rather than taking turns.
TEST(Pool, OccasionalWorkKeepsOneThread) {
  Pool pool(4, 300ms);
  std::latch both(2);
  for (int i = 0; i < 2; ++i) pool.post([&] { both.arrive_and_wait(); });
  both.wait();
  EXPECT_EQ(pool.threads(), 2u);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(Pool, StopDropsWorkNotBegunAndJoinWaitsForTheRest) {
  Pool pool(1, 1h);
  std::promise<void> started, go;
  std::atomic<int> ran = 0;
  pool.post([&] {
    started.set_value();
    go.get_future().wait();
    ++ran;
  });
  pool.post([&] { ++ran; });  // queued behind the first
  started.get_future().wait();
  pool.stop();
  pool.post([&] { ++ran; });  // refused once stopped
  go.set_value();
  pool.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.threads(), 0u);
}

// A thread's own end (its thread-local objects going) is part of it: once
// join returns, no thread of the pool, the group or the runtime is still
// running, so an owner may go, and the process may end, right after.
TEST(Pool, JoinReturnsOnlyOnceEachThreadHasEnded) {
  static std::atomic<int> ended = 0;
  struct SlowEnd {
    ~SlowEnd() {
      std::this_thread::sleep_for(100ms);
      ++ended;
    }
  };
  const auto work = [] {
    thread_local SlowEnd end;
    (void)&end;
  };
  const std::pair<const char*, std::function<void()>> owners[] = {
      {"pool",
       [&] {
         Pool pool(1, 1h);
         std::promise<void> ran;
         pool.post([&] {
           work();
           ran.set_value();
         });
         ran.get_future().wait();
         pool.stop();
         pool.join();
       }},
      {"task group",
       [&] {
         TaskGroup group;
         group.start("side work", [&](const Context&) { work(); });
         group.join();
       }},
      {"runtime",
       [&] {
         Runtime rt(1, 1);
         run(rt, blocking(rt.pool(), work));
         rt.stop();
       }},
  };
  for (const auto& [name, own] : owners) {
    SCOPED_TRACE(name);
    ended = 0;
    own();
    EXPECT_EQ(ended, 1) << "a thread was still ending";
  }
}

// Draining lets the tasks under way end by themselves, blocking work
// included, and tells when some did not end in time.
TEST(Runtime, DrainLetsTasksEndAndTellsWhenTheyDoNot) {
  for (const bool forever : {false, true}) {
    SCOPED_TRACE(forever ? "a task that never ends" : "tasks that end");
    Runtime rt(2, 2);
    std::atomic<int> done = 0;
    const auto ctx = Context::background().with_cancel();
    spawn(
        rt.executor(),
        [](std::atomic<int>& done, Runtime& rt) -> Task<void> {
          co_await sleep_for(Context::background(), 50ms);
          co_await blocking(rt.pool(), [&] { std::this_thread::sleep_for(50ms); });
          ++done;
        }(done, rt),
        "ends");
    if (forever) spawn(rt.executor(), wait_done(ctx), "never ends");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.drain(started + 2s), !forever);
    EXPECT_EQ(done, 1);
    if (forever) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    }
    ctx.cancel();
  }
}

TEST(AsyncDeathTest, AnEscapingExceptionTakesTheCrashPath) {
  EXPECT_DEATH(
      {
        set_crash_handler([](std::string_view where, std::exception_ptr e) {
          fprintf(stderr, "reported %s: %s\n", std::string(where).c_str(), describe(e).c_str());
        });
        Runtime rt;
        spawn(
            rt.executor(),
            []() -> Task<void> {
              throw std::logic_error("bad state");
              co_return;
            }(),
            "workload cpu-hash@1");
        std::this_thread::sleep_for(5s);
      },
      "reported workload cpu-hash@1: bad state");
}

TEST(TaskGroup, StopEndsMembersAndJoinWaitsForThem) {
  std::atomic<int> finished = 0;
  auto parent = Context::background().with_cancel();
  {
    TaskGroup group(parent);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.start("member", [&](const Context& ctx) {
        ctx.wait();
        std::this_thread::sleep_for(10ms);  // work after the stop still counts
        ++finished;
      }));
    }
    EXPECT_EQ(group.running(), 3u);
    parent.cancel();  // the parent's end reaches the members
    group.join();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(group.running(), 0u);
    // Once stopped, nothing new starts.
    group.stop();
    EXPECT_FALSE(group.start("late", [&](const Context&) { ++finished; }));
  }
  EXPECT_EQ(finished, 3);

  // The destructor stops and joins what is still running.
  {
    TaskGroup group;
    ASSERT_TRUE(group.start("member", [&](const Context& ctx) {
      ctx.wait();
      ++finished;
    }));
  }
  EXPECT_EQ(finished, 4);
}

TEST(TaskGroupDeathTest, AnEscapingExceptionTakesTheCrashPath) {
  EXPECT_DEATH(
      {
        set_crash_handler([](std::string_view where, std::exception_ptr e) {
          fprintf(stderr, "reported %s: %s\n", std::string(where).c_str(), describe(e).c_str());
        });
        TaskGroup group;
        group.start("job", [](const Context&) { throw std::logic_error("bad job"); });
        std::this_thread::sleep_for(5s);
      },
      "reported job: bad job");
}

}  // namespace
}  // namespace tarnwick::base::async
