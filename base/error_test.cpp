#include "base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/http.hpp"

namespace tarnwick::base {
namespace {

TEST(Error, IdentitySurvivesWrappingButNotSameText) {
  const Error sentinel("the code was not accepted");
  const Error twin("the code was not accepted");
  const Error wrapped = Error::prefixed("enroll: ", Error::wrap("outer", sentinel));

  EXPECT_EQ(wrapped.message(), "enroll: outer");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_FALSE(is(wrapped, twin)) << "equal text must not mean the same error";
  EXPECT_FALSE(is(sentinel, wrapped));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "outer");
  EXPECT_EQ(sentinel.cause(), nullptr);
}

// A thread that still wraps and compares with a sentinel while the process
// ends (after main, through the statics' destruction) finds it whole.
TEST(ErrorDeathTest, SentinelsOutliveTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, const Error& (*)()> sentinels[] = {
      {"file does not exist", ErrNotExist},
      {"context canceled", ErrCanceled},
      {"context deadline exceeded", ErrDeadlineExceeded},
      {"no response", http::ErrNoResponse},
  };
  for (const auto& [text, sentinel] : sentinels) {
    SCOPED_TRACE(text);
    EXPECT_EXIT(
        {
          EXPECT_EQ(sentinel().message(), text);
          std::thread([sentinel = sentinel] {
            for (;;) {
              const Error late = Error::wrap("late", sentinel());
              if (!is(late, sentinel())) std::abort();
            }
          }).detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Sanitizer")));
  }
}

}  // namespace
}  // namespace tarnwick::base
