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

// Errors from a failed call say the address or header they were given: the
// device token in them becomes "[token]" wherever it stands.
TEST(Secret, RedactHidesEveryOccurrenceOfTheSecret) {
  const struct {
    std::string_view text, secret, want;
  } cases[] = {
      {"", "", ""},
      {"GET https://h/x?t=twd_abc: refused", "", "GET https://h/x?t=twd_abc: refused"},
      {"the relay could not be reached: dial twd_abc", "twd_abc",
       "the relay could not be reached: dial [token]"},
      {"twd_abctwd_abc and twd_abc", "twd_abc", "[token][token] and [token]"},
      {"twd_s3cr%2Ft%2Bx: refused (token twd_s3cr/t+x)", "twd_s3cr%2Ft%2Bx",
       "[token]: refused (token twd_s3cr/t+x)"},
      {"no secret here", "twd_abc", "no secret here"},
      {"aaaa", "aa", "[token][token]"},
      {"ken", "ken", "[token]"},
      {"[token]ken", "ken", "[to[token]][token]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.text, c.secret), c.want) << c.text;
    const Error err{std::string(c.text)};
    const Error hidden = redact(err, c.secret);
    EXPECT_EQ(hidden.message(), c.want) << c.text;
    EXPECT_EQ(hidden.same(err), c.secret.empty()) << "a new plain error unless nothing is hidden";
  }
}

}  // namespace
}  // namespace tarnwick::base
