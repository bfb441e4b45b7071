#include "agent/cmd/tarnwick-agent/flags.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "base/text.hpp"

namespace tarnwick::agentcmd {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string text;
  std::string server;
  bool control;
  double seconds;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream out;
  FlagSet flags("demo", out);
  auto& server = flags.String("server", "", "the server's address");
  auto& control = flags.Bool("control", false, "a switch");
  auto& seconds = flags.Float("seconds", 6, "how long");
  auto outcome = flags.Parse(args);
  return {outcome, out.str(), server, control, seconds, flags.Args()};
}

TEST(Flags, ParseLikeGo) {
  using O = FlagSet::Outcome;
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string server;
    bool control;
    double seconds;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "a", "--control", "--seconds=2.5"}, O::Ok, "a", true, 2.5, {}},
      {{"--server=b=c", "-seconds", "1e1"}, O::Ok, "b=c", false, 10, {}},
      {{"--control=false", "x", "--server", "s"}, O::Ok, "", false, 6, {"x", "--server", "s"}},
      {{"-control", "false"}, O::Ok, "", true, 6, {"false"}},  // a bare switch takes no next
                                                               // argument
      {{"--", "-server", "s"}, O::Ok, "", false, 6, {"-server", "s"}},
      {{"-", "-server", "s"}, O::Ok, "", false, 6, {"-", "-server", "s"}},
      {{"-control=1", "-server", "--x"}, O::Ok, "--x", true, 6, {}},
      {{"-h"}, O::Help, "", false, 6, {}},
      {{"--help", "-bogus"}, O::Help, "", false, 6, {}},
      {{"-bogus"}, O::Error, "", false, 6, {}},
      {{"-server"}, O::Error, "", false, 6, {}},
      {{"-seconds", "soon"}, O::Error, "", false, 6, {}},
      {{"-control=yes"}, O::Error, "", false, 6, {}},
      {{"---server", "s"}, O::Error, "", false, 6, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(p.outcome, c.outcome) << p.text;
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.control, c.control);
    EXPECT_EQ(p.seconds, c.seconds);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// What Go's strconv.ParseFloat takes: nothing more, nothing less.
TEST(Flags, FloatsFollowGosSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string text;
    std::optional<double> want;  // none: "parse error"
  } cases[] = {
      {"2", 2},
      {"+2.5", 2.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"25e-1", 2.5},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x1p0", 1},
      {"0X1P-2", 0.25},
      {"0x.8p1", 1},
      {"0x_1p4", 16},
      {"0x1.8p1", 3},
      {"-0x1p0", -1},
      {"inf", inf},
      {"+Inf", inf},
      {"-INFINITY", -inf},
      {"0x1p-1074", 0x1p-1074},
      {"1e-400", 0},
      {"0x1", {}},
      {"0x", {}},
      {"0x1.8", {}},
      {"0xp1", {}},
      {"0x1p", {}},
      {"-NaN", {}},
      {"+nan", {}},
      {"nan(1)", {}},
      {"nan1", {}},
      {"infin", {}},
      {"+-1", {}},
      {"1e", {}},
      {"1e+", {}},
      {"e1", {}},
      {".", {}},
      {"", {}},
      {" 1", {}},
      {"1 ", {}},
      {"_1", {}},
      {"1_", {}},
      {"1__0", {}},
      {"1_.5", {}},
      {"1._5", {}},
      {"1e_1", {}},
      {"0b1", {}},
      {"1..5", {}},
      {"1.5.", {}},
      {"1p3", {}},
      {"0x1e3", {}},
      {"1f", {}},
  };
  for (const auto& c : cases) {
    auto p = parse({"-seconds", c.text});
    if (!c.want) {
      EXPECT_EQ(p.outcome, FlagSet::Outcome::Error) << c.text;
      EXPECT_TRUE(p.text.starts_with("invalid value " + base::quote(c.text) +
                                     " for flag -seconds: parse error\n"))
          << c.text << ": " << p.text;
      continue;
    }
    ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << c.text << ": " << p.text;
    EXPECT_EQ(p.seconds, *c.want) << c.text;
  }
  auto nan = parse({"-seconds=NaN"});
  ASSERT_EQ(nan.outcome, FlagSet::Outcome::Ok) << nan.text;
  EXPECT_TRUE(std::isnan(nan.seconds));
}

TEST(Flags, MessagesAndFlagListLikeGo) {
  const std::string list =
      "Usage of demo:\n"
      "  -control\n    \ta switch\n"
      "  -seconds float\n    \thow long (default 6)\n"
      "  -server string\n    \tthe server's address\n";
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-h"}, list},
      {{"--nope=1"}, "flag provided but not defined: -nope\n" + list},
      {{"--server"}, "flag needs an argument: -server\n" + list},
      {{"-seconds=x"}, "invalid value \"x\" for flag -seconds: parse error\n" + list},
      {{"-seconds=1e999"},
       "invalid value \"1e999\" for flag -seconds: value out of range\n" + list},
      {{"-control=maybe"}, "invalid boolean value \"maybe\" for -control: parse error\n" + list},
      {{"-=x"}, "bad flag syntax: -=x\n" + list},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).text, c.text);
}

TEST(Flags, DefaultsPrintAsGoFormatsThem) {
  const struct {
    double v;
    const char* want;
  } cases[] = {{6, "6"},        {50, "50"},         {2.5, "2.5"},
               {0.1, "0.1"},    {100000, "100000"}, {1e6, "1e+06"},
               {1e-5, "1e-05"}, {0.0001, "0.0001"}, {123456.5, "123456.5"}};
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.want);

  std::ostringstream out;
  FlagSet flags("run", out);
  flags.String("python", "python3", "the interpreter");
  flags.PrintDefaults();
  EXPECT_EQ(out.str(), "  -python string\n    \tthe interpreter (default \"python3\")\n");
}

TEST(LogLine, StampsLocalDateAndTime) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(LogLine("connecting", t), "tarnwick-agent: 2026/01/05 07:08:09 connecting\n");
  EXPECT_EQ(LogLine("done\n", t), "tarnwick-agent: 2026/01/05 07:08:09 done\n");
}

}  // namespace
}  // namespace tarnwick::agentcmd
