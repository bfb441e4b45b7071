#include "base/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::base
