#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, DurationsReadLikeGo) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {90s, "1m30s"},           {1523ms, "1.523s"},
      {750ms, "750ms"},      {1h, "1h0m0s"},           {1500us, "1.5ms"},
      {1500ns, "1.5\u00b5s"}, {100ns, "100ns"},         {-2s, "-2s"},
      {60s, "1m0s"},         {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
  EXPECT_EQ(format_duration_ms(90'000), "1m30s");
}

TEST(Text, QuoteEscapesLikeGo) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, ListsPrintInBrackets) {
  EXPECT_EQ(format_list({}), "[]");
  EXPECT_EQ(format_list({"terminal", "ssh"}), "[terminal ssh]");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \xc2\x85", "x"},
      {"\xe3\x80\x80name\xe2\x80\x83", "name"},  // ideographic space, em space
      {"\xe2\x80\x8bzw", "\xe2\x80\x8bzw"},      // zero-width space is not White_Space
      {"\xc2\xa0", ""},
      {"", ""},
      {"x\xff ", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
  EXPECT_TRUE(valid_utf8("caf\xc3\xa9"));
  const struct {
    std::string in, want;
    bool valid;
  } cases[] = {
      {"ok", "ok", true},
      {"a\xffz", "a\xef\xbf\xbdz", false},
      {"\xe2\x82", "\xef\xbf\xbd", false},                  // cut short: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},      // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::base
