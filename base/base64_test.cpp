#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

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

TEST(Base64, UrlSafeFormHasNoPadding) {
  for (const auto& [bytes, text] : std::initializer_list<std::pair<std::string, std::string>>{
           {"", ""},
           {"a", "YQ"},
           {"ab", "YWI"},
           {"abc", "YWJj"},
           {std::string("\xfb\xff\xbf", 3), "-_-_"},
           {std::string("\0\xff\x10 relay\n", 10), "AP8QIHJlbGF5Cg"},
       }) {
    EXPECT_EQ(base64url(bytes), text);
  }
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, PassesOverOnlyTheCharactersItIsToldTo) {
  const char* kSpace = " \t\r\n";
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"YQ==", "a"},
           {"YQ==\n", "a"},
           {"Y Q\r\n==\t", "a"},
           {"\nYWJj\nZGVm\n", "abcdef"},
           {"", ""},
           {" \n", ""},
           {"YQ", std::nullopt},
           {"YQ=", std::nullopt},
           {"YQ==x", std::nullopt},
           {"YQ==\v", std::nullopt},
           {"-_8=", std::nullopt},
           {"YR==", std::nullopt},
           {"YQ==YQ==", std::nullopt},
       }) {
    EXPECT_EQ(unbase64(c.text, kSpace), c.bytes) << c.text;
  }
  EXPECT_FALSE(unbase64("YQ==\n")) << "nothing passed over unless asked";
  EXPECT_FALSE(unbase64("YR==")) << "stray bits in the last character";
}

}  // namespace
}  // namespace tarnwick::base
