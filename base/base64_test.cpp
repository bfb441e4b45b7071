#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

TEST(Base64, RoundTripsAndTakesOnlyExactPaddedText) {
  const std::string bytes("\0\xff\x10 relay\n", 10);
  EXPECT_EQ(base64(bytes), "AP8QIHJlbGF5Cg==");
  EXPECT_EQ(unbase64(base64(bytes)), bytes);
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(unbase64(""), "");
  for (const char* bad : {"YQ", "YQ=", "YQ==x", "Y Q==", "*", "YQ==\n", "-_8=", "YQ==YQ=="}) {
    EXPECT_FALSE(unbase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::base
