#include "base/context.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count: malloc's is not kept then.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto root = Context::background();
  auto parent = root.with_cancel();
  auto child = parent.with_cancel();
  auto sibling = root.with_cancel();

  parent.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrCanceled()));
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndChildrenInheritIt) {
  auto ctx = Context::background().with_timeout(20ms);
  auto child = ctx.with_timeout(1h);  // the parent's earlier deadline wins
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  EXPECT_TRUE(child.wait_for(10s));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");

  auto past = Context::background().with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, CallbacksRunOnceAndDroppedOnesNever) {
  auto ctx = Context::background().with_cancel();
  std::atomic<int> kept{0}, dropped{0};
  auto reg = ctx.on_done([&] { ++kept; });
  {
    auto gone = ctx.on_done([&] { ++dropped; });
  }
  std::thread t([&] { ctx.cancel(); });
  t.join();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.on_done([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

// Bytes the heap holds for this process now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Context, AContextWithADistantDeadlineIsFreedWhenItEnds) {
  const auto root = Context::background();
  const struct {
    const char* name;
    std::function<void()> one;
  } cases[] = {
      {"cancelled", [&] { root.with_timeout(1h).cancel(); }},
      {"its parent cancelled",
       [&] {
         auto parent = root.with_cancel();
         auto child = parent.with_timeout(1h);
         parent.cancel();
       }},
      {"dropped before it ended", [&] { (void)root.with_timeout(1h); }},
      {"made under an ended parent",
       [&] {
         auto parent = root.with_cancel();
         parent.cancel();
         (void)parent.with_timeout(1h);
       }},
  };
  for (const auto& c : cases) {
    c.one();  // the queue's first node and the like
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 10000; ++i) c.one();
    const std::size_t after = heap_in_use();
    EXPECT_LT(after, before + 64 * 1024)
        << c.name << ": " << (after - before) / 10000 << " bytes held per context";
  }
  // The queue still ends the contexts that stay, one let go of while its
  // deadline ends it included.
  auto held = std::make_shared<std::optional<Context>>(root.with_timeout(1ms));
  std::promise<void> ended;
  auto reg = (*held)->on_done([held, &ended] {
    held->reset();
    ended.set_value();
  });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  auto kept = root.with_timeout(10ms);
  EXPECT_TRUE(kept.wait_for(10s));
}

TEST(Context, WaitForReturnsFalseWhileRunning) {
  auto ctx = Context::background().with_cancel();
  EXPECT_FALSE(ctx.wait_for(5ms));
  std::thread t([&] { ctx.cancel(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace tarnwick::base
