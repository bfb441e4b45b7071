#include "base/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, DurationsReadLikeGo) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {90s, "1m30s"},
      {1523ms, "1.523s"},
      {750ms, "750ms"},
      {1h, "1h0m0s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\u00b5s"},
      {100ns, "100ns"},
      {-2s, "-2s"},
      {60s, "1m0s"},
      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
  EXPECT_EQ(format_duration_ms(90'000), "1m30s");
  // Counts from outside that nanoseconds cannot hold are held at about 73 years.
  EXPECT_EQ(format_duration_ms(1'000'000'000'000'000), "640511h56m49.213s");
  EXPECT_EQ(format_duration_ms(INT64_MIN), "-640511h56m49.213s");
  EXPECT_EQ(bounded<std::chrono::seconds>(INT64_MAX), bounded<std::chrono::seconds>(1LL << 62));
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

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string escaped(char32_t c) {
  return c < 0x10000 ? fmt::format("\"\\u{:04x}\"", static_cast<unsigned>(c))
                     : fmt::format("\"\\U{:08x}\"", static_cast<unsigned>(c));
}

// A bidirectional or other invisible character written raw would make a log
// line read as something else.
TEST(Text, QuoteEscapesEveryFormatCharacterAndUnassignedCodePoint) {
  const std::pair<char32_t, char32_t> format_characters[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : format_characters) {
    for (char32_t c = first; c <= last; ++c) EXPECT_EQ(quote(utf8(c)), escaped(c)) << unsigned(c);
  }
  // Unassigned, private use, non-characters, separators.
  for (char32_t c : {0x0378u, 0x0530u, 0x2FFFEu, 0x3FFFFu, 0xE0080u, 0x10FFFDu, 0xF0000u, 0xFDD0u,
                     0xFFFEu, 0x2028u, 0x3000u, 0x1680u}) {
    EXPECT_EQ(quote(utf8(c)), escaped(c)) << unsigned(c);
  }
  // Letters, marks, numbers, punctuation and symbols stay as they are.
  for (char32_t c : {0x00A1u, 0x00AEu, 0x0300u, 0x0627u, 0x0660u, 0x4E00u, 0x1F600u, 0xE0100u,
                     0xFFFCu, 0xFFFDu, 0x10FFu, 0x20ACu, 0x30000u}) {
    EXPECT_EQ(quote(utf8(c)), "\"" + utf8(c) + "\"") << unsigned(c);
  }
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
      {"\xe2\x82", "\xef\xbf\xbd", false},  // cut short: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      // Good text on both sides of a bad byte is kept as it came.
      {"\xc3\xa9-\xff-\xe2\x82\xac", "\xc3\xa9-\xef\xbf\xbd-\xe2\x82\xac", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::base
