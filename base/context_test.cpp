#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
