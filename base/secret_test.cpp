#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::base {
namespace {

TEST(Secret, RandomTextHasItsLengthAlphabetAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string hex = random_hex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    const std::string b64 = random_base64url(32);
    ASSERT_EQ(b64.size(), 43u);
    EXPECT_EQ(
        b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << b64;
    seen.insert(hex);
    seen.insert(b64);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Secret, SameSecretComparesWholeTexts) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tarnwick::base
